/*
 * Checks how SettingsPanels picks the command that opens the sound input panel, and that open
 * launches exactly that command. The choice depends on the running desktops and on which programs
 * the launcher reports as installed. FakeProgramLauncher's installed list decides what is
 * available, and its launches() records each launch made.
 */
#include "Platform/Desktop/FakeProgramLauncher.h"
#include "Platform/Desktop/SettingsPanels.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

using Command = SettingsPanels::Command;

TEST(SettingsPanels, TheRunningDesktopsOwnSoundPanelElsePavucontrolElseNone)
{
    struct Case {
        const char *desktops; // XDG_CURRENT_DESKTOP
        QStringList installed;
        std::optional<Command> expected;
    };
    const QString gcc = QStringLiteral("gnome-control-center");
    const QString pavu = QStringLiteral("pavucontrol");
    const Command gnome{gcc, {QStringLiteral("sound")}};
    const Command pavucontrol{pavu, {QStringLiteral("--tab=4")}};
    // A desktop's own panel wins when it is installed, with systemsettings tried before
    // systemsettings5 on KDE. Next comes pavucontrol with its tab argument, or on LXQt
    // pavucontrol-qt without arguments. A panel belonging to another desktop is never used, and
    // with none of these the answer is nullopt.
    const Case cases[] = {
        {"GNOME", {gcc, pavu}, gnome},
        {"ubuntu:GNOME", {gcc}, gnome},
        {"gnome", {gcc}, gnome}, // desktops are named case-insensitively
        {"GNOME", {pavu}, pavucontrol}, // its own panel missing
        {"KDE", {QStringLiteral("systemsettings5"), gcc, pavu},
         Command{QStringLiteral("systemsettings5"), {QStringLiteral("kcm_pulseaudio")}}},
        {"KDE", {QStringLiteral("systemsettings"), QStringLiteral("systemsettings5")},
         Command{QStringLiteral("systemsettings"), {QStringLiteral("kcm_pulseaudio")}}},
        {"X-Cinnamon", {QStringLiteral("cinnamon-settings")},
         Command{QStringLiteral("cinnamon-settings"), {QStringLiteral("sound")}}},
        {"XFCE", {gcc, pavu}, pavucontrol}, // another desktop's panel is not opened
        {"", {pavu}, pavucontrol},
        {"LXQt", {QStringLiteral("pavucontrol-qt"), pavu}, Command{QStringLiteral("pavucontrol-qt"), {}}},
        {"GNOME", {}, std::nullopt},
        {"", {gcc}, std::nullopt},
    };
    for (const Case &c : cases) {
        FakeProgramLauncher launcher;
        launcher.installed = c.installed;
        // XDG_CURRENT_DESKTOP is split on ':', so "ubuntu:GNOME" matches through its second entry
        // and "" gives no desktops at all.
        SettingsPanels panels(launcher, QString::fromLatin1(c.desktops).split(u':', Qt::SkipEmptyParts));
        const std::optional<Command> chosen = panels.command(SettingsPanels::Panel::soundInput);
        EXPECT_EQ(chosen, c.expected) << c.desktops << " " << qPrintable(c.installed.join(u','));
        // open returns whether a command was found. When one was, it launches it once with the
        // same program and arguments that command returned; otherwise nothing is launched.
        EXPECT_EQ(panels.open(SettingsPanels::Panel::soundInput), c.expected.has_value());
        if (c.expected)
            EXPECT_EQ(launcher.launches(), (std::vector<FakeProgramLauncher::Launch>{{c.expected->program, c.expected->arguments}}));
        else
            EXPECT_TRUE(launcher.launches().empty());
    }
}

} // namespace
