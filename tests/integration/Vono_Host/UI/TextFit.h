#pragma once

// Whether every text a window shows can be read in full: each label has at least the size its
// text needs at its width (a squashed layout gives labels less than that), no ancestor short of
// the window or a scroll area's viewport cuts it off, and the window itself fits on its screen.
#include "Vono_Host/UI/Widgets.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QScreen>
#include <QStringList>
#include <QWidget>

namespace screenshot_test {

// What is cut off or squashed in `window`, one line each; empty when everything is readable.
// `frameAllowance` is what the window manager adds above and around a top-level window.
inline QStringList unreadableTexts(const QWidget *window, int frameAllowance = 0)
{
    QStringList found;
    if (const QScreen *screen = window->screen(); screen && window->isWindow()) {
        const QRect area = screen->availableGeometry();
        const QRect frame = window->frameGeometry().adjusted(0, window->isVisible() ? 0 : -frameAllowance, 0, 0);
        if (!area.contains(frame))
            found << QStringLiteral("the window (%1x%2 at %3,%4) does not fit the screen's %5x%6 at %7,%8")
                         .arg(frame.width()).arg(frame.height()).arg(frame.x()).arg(frame.y())
                         .arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y());
    }
    for (const QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || qobject_cast<const vono::ui::SymbolLabel *>(label))
            continue;
        // A label that elides its text on purpose says so with its size policy.
        if (label->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored)
            continue;
        const QString what = u'"' + label->text().left(60) + u'"';
        const QSize size = label->contentsRect().size();
        const QSize margins = label->size() - size;
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height())
                found << QStringLiteral("%1 needs %2 px of height at its width %3, has %4")
                             .arg(what).arg(needed).arg(label->width()).arg(label->height());
        } else {
            const QSize needed = label->sizeHint() - margins;
            if (needed.width() > size.width() || needed.height() > size.height())
                found << QStringLiteral("%1 needs %2x%3, has %4x%5")
                             .arg(what).arg(needed.width()).arg(needed.height()).arg(size.width()).arg(size.height());
        }
        // Every ancestor up to the window shows the whole label, unless it scrolls.
        QRect box(QPoint(0, 0), label->size());
        const QWidget *child = label;
        for (const QWidget *parent = label->parentWidget(); parent; child = parent, parent = parent->parentWidget()) {
            box.translate(child->pos());
            if (const auto *scroll = qobject_cast<const QAbstractScrollArea *>(parent->parentWidget());
                scroll && scroll->viewport() == parent)
                break;
            if (!QRect(QPoint(0, 0), parent->size()).contains(box)) {
                found << QStringLiteral("%1 is cut off by %2 (%3x%4)")
                             .arg(what, parent->objectName().isEmpty() ? QString::fromLatin1(parent->metaObject()->className())
                                                                      : parent->objectName())
                             .arg(parent->width()).arg(parent->height());
                break;
            }
            if (parent == window)
                break;
        }
    }
    return found;
}

} // namespace screenshot_test
