/*
 * Checks QtActivationPolicy, which switches top-level widgets between tool windows under accessory
 * and ordinary windows under regular. Only widgets of plain window type change, whether shown or
 * hidden. Dialogs, popups and a frameless window that bypasses the window manager keep their type,
 * and that last window also keeps its native window id.
 */
#include "Platform/Desktop/ActivationPolicy.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QWidget>

using platform::QtActivationPolicy;
using Policy = platform::ActivationPolicy::Policy;

TEST(QtActivationPolicy, AccessoryTurnsOnlyPlainWindowsIntoToolsAndRegularTurnsThemBack)
{
    QWidget shown;
    shown.show();
    QWidget hidden;
    QWidget ownTool(nullptr, Qt::Tool);
    ownTool.show();
    QDialog dialog;
    dialog.show();
    QWidget popup(nullptr, Qt::Popup);
    // Made as the tray icon's window is: the tray embeds it, so its native window must stay.
    QWidget trayIcon(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    trayIcon.show();
    const WId trayIconWindow = trayIcon.winId();

    // The switch from regular to accessory recreates each changed window, and visible ones are
    // expected back on screen afterwards.
    QtActivationPolicy policy(Policy::regular);
    policy.setPolicy(Policy::accessory);
    EXPECT_EQ(policy.policy(), Policy::accessory);
    EXPECT_EQ(shown.windowType(), Qt::Tool);
    EXPECT_TRUE(shown.isVisible()) << "re-shown after its native window was re-created";
    EXPECT_EQ(hidden.windowType(), Qt::Tool);
    EXPECT_FALSE(hidden.isVisible());
    EXPECT_EQ(dialog.windowType(), Qt::Dialog);
    EXPECT_EQ(popup.windowType(), Qt::Popup);
    EXPECT_EQ(trayIcon.windowType(), Qt::Window);
    EXPECT_EQ(trayIcon.winId(), trayIconWindow) << "the tray icon's window was re-created";

    policy.setPolicy(Policy::regular);
    EXPECT_EQ(policy.policy(), Policy::regular);
    EXPECT_EQ(shown.windowType(), Qt::Window);
    EXPECT_TRUE(shown.isVisible());
    EXPECT_EQ(hidden.windowType(), Qt::Window);
    EXPECT_FALSE(hidden.isVisible()) << "regular shows nothing that was hidden";
    // Regular converts back only the windows that accessory turned into tools. A widget created as
    // a tool keeps that type, and a hidden one changes type without being shown.
    EXPECT_EQ(ownTool.windowType(), Qt::Tool) << "a tool of its own stays one";
    EXPECT_EQ(dialog.windowType(), Qt::Dialog);
    EXPECT_EQ(trayIcon.winId(), trayIconWindow);

    // Setting a policy twice changes nothing more.
    policy.setPolicy(Policy::regular);
    EXPECT_EQ(shown.windowType(), Qt::Window);
    EXPECT_EQ(ownTool.windowType(), Qt::Tool);
}
