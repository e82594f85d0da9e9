// The tray icon in a real system tray (trayer on a private Xvfb): clicked with XTest, it opens the
// popover under itself; clicking it again, or elsewhere, closes it; the content lives on.
#include "integration/Vono_Host/UI/ScreenshotCompare.h"
#include "unit/Vono_Host/UI/UiTestSupport.h"

#include "Vono_Host/UI/FreshLaunchToast.h"
#include "Vono_Host/UI/MenuBarExtra.h"
#include "Vono_Host/UI/MenuBarLabel.h"
#include "support/PointerClick.h"
#include "support/Waiting.h"

#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

using namespace ui_test;
using test_wait::waitUntil;

namespace {

// Clickable once the tray has embedded and mapped the icon's own window.
bool waitForTrayIcon(vono::ui::MenuBarExtra &extra)
{
    if (!waitUntil([&] { return extra.label().trayIcon().geometry().isValid() && !extra.label().trayIcon().geometry().isEmpty(); }))
        return false;
    return waitUntil([] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0 && w->windowHandle()
                && w->windowHandle()->isExposed())
                return true;
        }
        return false;
    });
}

} // namespace

TEST(TrayPopover, ClickingTheIconOpensThePopoverUnderItAndClosesIt)
{
    UiFixture f;
    f.storeSession();
    f.launch();
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "trayer is not running";
    vono::ui::MenuBarExtra extra(f.popoverEnvironment());
    extra.label().show();
    const auto iconRect = [&] { return extra.label().trayIcon().geometry(); };
    vono::ui::MenuBarPopoverView *popover = extra.popover();
    QSignalSpy opened(&extra, &vono::ui::MenuBarExtra::opened);
    QSignalSpy activated(&extra.label().trayIcon(), &QSystemTrayIcon::activated);
    ASSERT_TRUE(waitForTrayIcon(extra)) << "icon never shown by the tray";

    ASSERT_TRUE(test_pointer::click(iconRect().center()));
    ASSERT_TRUE(waitUntil([&] { return popover->isVisible() && opened.count() == 1; }))
        << "visible " << popover->isVisible() << " opened " << opened.count() << " icon " << iconRect().x() << ","
        << iconRect().y() << " " << iconRect().width() << "x" << iconRect().height() << " activations " << activated.count();
    const QRect frame = popover->frameGeometry();
    EXPECT_EQ(frame.size(), QSize(340, 440));
    EXPECT_GE(frame.top(), iconRect().bottom()) << "under the icon";
    // Centred on the icon, unless the screen's edge pushed it aside.
    const QRect area = popover->screen()->availableGeometry();
    EXPECT_TRUE((frame.left() <= iconRect().center().x() && iconRect().center().x() <= frame.right())
                || frame.left() == area.left() || frame.right() == area.right());
    EXPECT_EQ(popover->block(), vono::ui::MenuBarPopoverView::Block::ready);
    EXPECT_TRUE(popover->toast()->isShown()) << "the restore is announced on the first opening";
    // The tray with its icon and the popover under it, as the screen shows them.
    popover->repaint();
    QCoreApplication::processEvents();
    const QRect region = frame.united(iconRect()).adjusted(-12, -4, 12, 12) & popover->screen()->geometry();
    screenshot_test::expectMatchesReference(
        popover->screen()->grabWindow(0, region.x(), region.y(), region.width(), region.height()).toImage(),
        QStringLiteral("tray-and-popover"), popover, frame.topLeft() - region.topLeft());

    // The icon again: closed, not closed and reopened.
    ASSERT_TRUE(test_pointer::click(iconRect().center()));
    ASSERT_TRUE(waitUntil([&] { return !popover->isVisible(); }));

    // Open again, then a click elsewhere on the screen closes it.
    ASSERT_TRUE(test_pointer::clickWhenFree(iconRect().center())) << "the closed popover kept the pointer";
    // Told once painted, so wait for that rather than for the window alone.
    EXPECT_TRUE(waitUntil([&] { return opened.count() == 2; })) << "the second click on the icon did not open it again";
    ASSERT_TRUE(popover->isVisible());
    ASSERT_TRUE(test_pointer::click(QPoint(200, 900)));
    ASSERT_TRUE(waitUntil([&] { return !popover->isVisible(); }));
}

TEST(TrayPopover, AfterSettingsFromTheMoreMenuTheNextClickOnTheIconOpensThePopover)
{
    UiFixture f;
    f.storeSession();
    f.launch();
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "trayer is not running";
    // A window of its own comes forward for Settings, as in the application.
    QWidget settings;
    settings.resize(400, 300);
    vono::ui::MenuBarPopoverView::Environment environment = f.popoverEnvironment();
    environment.showSettingsWindow = [&settings] {
        settings.show();
        settings.raise();
        settings.activateWindow();
    };
    vono::ui::MenuBarExtra extra(std::move(environment));
    extra.label().show();
    ASSERT_TRUE(waitForTrayIcon(extra)) << "icon never shown by the tray";
    vono::ui::MenuBarPopoverView *popover = extra.popover();
    const QPoint icon = extra.label().trayIcon().geometry().center();

    ASSERT_TRUE(test_pointer::click(icon));
    ASSERT_TRUE(waitUntil([&] { return popover->isVisible(); }));
    // The footer's more menu, then "Settings…" in it, clicked where a person clicks.
    auto *more = named<QToolButton>(popover, "moreMenuButton");
    ASSERT_NE(more, nullptr);
    ASSERT_TRUE(waitUntil([&] { return more->isVisible() && popover->windowHandle()->isExposed(); }));
    QMenu *menu = popover->footerMenu();
    QAction *item = menu->findChild<QAction *>(QStringLiteral("settingsItem"));
    ASSERT_NE(item, nullptr);
    // The menu runs its own event loop until it closes: its item is clicked from inside it.
    bool itemClicked = false;
    QTimer inMenu;
    QObject::connect(&inMenu, &QTimer::timeout, [&] {
        if (!itemClicked && menu->isVisible() && menu->windowHandle() && menu->windowHandle()->isExposed())
            itemClicked = test_pointer::click(menu->mapToGlobal(menu->actionGeometry(item).center()));
    });
    inMenu.start(10);
    ASSERT_TRUE(test_pointer::click(more->mapToGlobal(more->rect().center())));
    ASSERT_TRUE(waitUntil([&] { return settings.isVisible() && !popover->isVisible() && !menu->isVisible(); }))
        << "settings " << settings.isVisible() << " popover " << popover->isVisible() << " menu " << menu->isVisible();

    // The next click on the icon opens the popover again.
    ASSERT_TRUE(test_pointer::clickWhenFree(icon)) << "the closed menu kept the pointer";
    EXPECT_TRUE(waitUntil([&] { return popover->isVisible(); })) << "the click on the icon was lost";
    // And the one after closes it, as always.
    ASSERT_TRUE(test_pointer::click(icon));
    EXPECT_TRUE(waitUntil([&] { return !popover->isVisible(); }));
}
