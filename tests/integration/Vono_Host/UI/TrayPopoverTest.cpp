// The tray icon in a real system tray (trayer on a private Xvfb): clicked with XTest, it opens the
// popover under itself; clicking it again, or elsewhere, closes it; the content lives on.
#include "integration/Vono_Host/UI/ScreenshotCompare.h"
#include "unit/Vono_Host/UI/UiTestSupport.h"

#include "Vono_Host/UI/FreshLaunchToast.h"
#include "Vono_Host/UI/MenuBarExtra.h"
#include "Vono_Host/UI/MenuBarLabel.h"
#include "support/Waiting.h"

#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QWindow>

using namespace ui_test;
using test_wait::waitUntil;

namespace {

// A real pointer click at a root position, as the X server delivers it.
bool xtestClick(QPoint at)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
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
    ASSERT_TRUE(waitUntil([&] { return iconRect().isValid() && !iconRect().isEmpty(); })) << "icon not embedded";
    vono::ui::MenuBarPopoverView *popover = extra.popover();
    QSignalSpy opened(&extra, &vono::ui::MenuBarExtra::opened);
    QSignalSpy activated(&extra.label().trayIcon(), &QSystemTrayIcon::activated);
    // Clickable once the tray has embedded and mapped the icon's own window.
    ASSERT_TRUE(waitUntil([] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0 && w->windowHandle()
                && w->windowHandle()->isExposed())
                return true;
        }
        return false;
    })) << "icon never shown by the tray";

    ASSERT_TRUE(xtestClick(iconRect().center()));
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
        QStringLiteral("tray-and-popover"));

    // The icon again: closed, not closed and reopened.
    ASSERT_TRUE(xtestClick(iconRect().center()));
    ASSERT_TRUE(waitUntil([&] { return !popover->isVisible(); }));

    // Open again, then a click elsewhere on the screen closes it.
    ASSERT_TRUE(xtestClick(iconRect().center()));
    // "opened" follows the first paint, which may come a moment after the window is shown.
    EXPECT_TRUE(waitUntil([&] { return popover->isVisible() && opened.count() == 2; }))
        << "the second click on the icon did not open it again";
    ASSERT_TRUE(xtestClick(QPoint(200, 900)));
    ASSERT_TRUE(waitUntil([&] { return !popover->isVisible(); }));
}
