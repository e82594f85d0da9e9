// Inside desktop-env --display single --tray --wm: one monitor, a system tray for
// QSystemTrayIcon, and a window manager that speaks EWMH.
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace {

TEST(DesktopEnvTray, OneFullHdMonitor)
{
    const auto screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 1);
    EXPECT_TRUE(screens.front()->geometry() == QRect(0, 0, 1920, 1080));
}

TEST(DesktopEnvTray, SystemTrayIsAvailable)
{
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
}

TEST(DesktopEnvTray, WindowManagerAnnouncesItself)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    ASSERT_TRUE(xprop.waitForFinished(30000));
    const QString output = QString::fromUtf8(xprop.readAllStandardOutput());
    EXPECT_TRUE(output.contains(QStringLiteral("window id #"))) << output.toStdString();
}

} // namespace
