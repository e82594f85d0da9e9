#include "DisplayTestSupport.h"

#include "Platform/Display/XcbDisplayLayout.h"
#include "Platform/Display/XcbFocusedWindow.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cmath>

using namespace platform;

namespace {

std::string describe(const std::optional<QRectF> &r)
{
    if (!r)
        return "none";
    return QStringLiteral("%1,%2 %3x%4").arg(r->x()).arg(r->y()).arg(r->width()).arg(r->height())
        .toStdString();
}

class XcbFocusedWindowTest : public ::testing::Test {
protected:
    static constexpr QPointF kStart{460, 240};

    // A decorated window on L, made active through the window manager.
    void SetUp() override
    {
        m_window.setWindowTitle(QStringLiteral("focused"));
        m_window.setGeometry(460, 240, 1000, 600);
        m_window.show();
        // Asked again until it holds, the last time past the manager: a request made before
        // the window was mapped may be dropped, and focus-stealing prevention may refuse one.
        // Then wait until the manager has framed it: before that there are no frame extents
        // and a move would be computed for an undecorated window.
        // A window shown while openbox is still starting up can stay unmanaged and unmapped
        // on a loaded machine: show it again every two seconds until it is framed.
        int asked = 0;
        QElapsedTimer sinceShown;
        sinceShown.start();
        ASSERT_TRUE(display_test::waitUntil([&] {
            const auto frame = m_focused.frame();
            if (m_window.isActiveWindow() && frame && frame->height() > 600 &&
                *frame == QRectF(m_window.frameGeometry()))
                return true;
            if (sinceShown.hasExpired(2000) && QRectF(m_window.frameGeometry()) ==
                                                   QRectF(m_window.geometry())) {
                m_window.hide();
                m_window.show();
                sinceShown.restart();
            }
            if (++asked % 10 == 0)
                display_test::focusWindow(m_window.winId());
            else
                m_window.activateWindow();
            return false;
        })) << "active " << m_window.isActiveWindow() << " frame " << describe(m_focused.frame())
            << " qt " << describe(QRectF(m_window.frameGeometry()));
        // The manager may still place it after mapping; a move of our own settles where it is.
        ASSERT_TRUE(m_focused.setPosition(kStart));
        ASSERT_TRUE(display_test::waitUntil([&] {
            const auto frame = m_focused.frame();
            return frame && frame->topLeft() == kStart &&
                   *frame == QRectF(m_window.frameGeometry());
        }));
    }

    QWidget m_window;
    XcbFocusedWindow m_focused;
};

TEST_F(XcbFocusedWindowTest, FrameIsTheDecoratedWindowInTheGlobalSpace)
{
    // The frame holds the client with its decorations around it. Qt learns of changes a
    // little after the server, so the two views are compared once they agree.
    std::optional<QRectF> frame;
    EXPECT_TRUE(display_test::waitUntil([&] {
        frame = m_focused.frame();
        return frame && *frame == QRectF(m_window.frameGeometry()) &&
               frame->contains(QRectF(m_window.geometry()));
    })) << describe(frame) << " qt " << describe(QRectF(m_window.frameGeometry()));
    ASSERT_TRUE(frame);
    EXPECT_GE(frame->width(), 1000);
    EXPECT_GT(frame->height(), 600); // a title bar
}

TEST_F(XcbFocusedWindowTest, MovesToTheOtherMonitorAndFitsIt)
{
    const auto displays = XcbDisplayLayout().displays();
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 2u);
    const QRectF right = (*displays)[1].bounds;

    // As the mover does it, size first when the window shrinks, then the position; and the
    // other way round when it keeps its size. Frames that cover a monitor exactly are left
    // out: openbox turns such windows into monitor-sized clients of its own accord.
    struct Step {
        const char *what;
        QSizeF size;
        QPointF position;
        bool sizeFirst;
    };
    const Step steps[] = {
        {"onto R, shrunk to its width", {right.width(), 900}, {right.x(), 100}, true},
        {"back onto L at a given place", {1000, 700}, {200, 177}, true},
        {"onto R keeping its size", {1000, 700}, {2200, 177.8}, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.sizeFirst) {
            ASSERT_TRUE(m_focused.setSize(step.size));
        }
        ASSERT_TRUE(m_focused.setPosition(step.position));
        if (!step.sizeFirst) {
            ASSERT_TRUE(m_focused.setSize(step.size));
        }
        const QRectF want(QPointF(std::round(step.position.x()), std::round(step.position.y())),
                          step.size);
        std::optional<QRectF> frame;
        EXPECT_TRUE(display_test::waitUntil([&] {
            frame = m_focused.frame();
            return frame == want && QRectF(m_window.frameGeometry()) == want;
        })) << describe(frame) << " qt " << describe(QRectF(m_window.frameGeometry()));
    }
}

TEST_F(XcbFocusedWindowTest, RefusesNonFiniteGeometry)
{
    EXPECT_FALSE(m_focused.setPosition(QPointF(std::numeric_limits<double>::quiet_NaN(), 0)));
    EXPECT_FALSE(m_focused.setSize(QSizeF(std::numeric_limits<double>::infinity(), 10)));
}

} // namespace
