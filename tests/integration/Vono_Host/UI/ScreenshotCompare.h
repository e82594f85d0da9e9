#pragma once

// Screenshots of the real windows compared with references checked into the repository. Every
// screenshot is written to the build folder (VONO_SCREENSHOT_OUTPUT_DIR); the reference lives in
// VONO_SCREENSHOT_REFERENCE_DIR. With VONO_UPDATE_SCREENSHOTS=1 the reference is replaced instead
// of compared:
//   VONO_UPDATE_SCREENSHOTS=1 ctest --test-dir build/test -R 'Screenshots|TrayPopover|vono_product_walkthrough'
// The whole picture may differ a little (anti-aliasing); what the window says may not: its texts,
// symbols and switch states are compared exactly (a .txt beside each reference), and the pixels
// of every text label strictly. Every text must also be readable in full (TextFit.h).
//
// The references are taken on one 1920x1080 screen at scale 1. The same tests also run on a
// 1366x768 screen and on a 3840x2160 one at scale 2 (VONO_SCREENSHOT_PIXELS 0): there the words
// and the readability are checked, the pixels not.
#include "integration/Vono_Host/UI/TextFit.h"
#include "Vono_Host/UI/Widgets.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QString>
#include <QWidget>

#ifndef VONO_SCREENSHOT_PIXELS
#define VONO_SCREENSHOT_PIXELS 1
#endif

namespace screenshot_test {

// Pixels may differ by anti-aliasing: a pixel counts as changed when a channel moves by more than
// ChannelTolerance, and a screenshot fails when more than ChangedFraction of its pixels changed.
inline constexpr int ChannelTolerance = 48;
inline constexpr double ChangedFraction = 0.005;

inline double changedFraction(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    qint64 changed = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int d = std::max({std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                                    std::abs(qBlue(p[col]) - qBlue(q[col])), std::abs(qAlpha(p[col]) - qAlpha(q[col]))});
            changed += d > ChannelTolerance;
        }
    }
    return double(changed) / double(qMax<qint64>(1, qint64(x.width()) * x.height()));
}

// Inside a text label no pixel may move past the channel tolerance.
inline constexpr int TextChangedPixels = 0;

// Pixels in `region` of `a` and `b` that differ by more than ChannelTolerance in any channel.
inline qint64 changedPixels(const QImage &a, const QImage &b, const QRect &region)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    const QRect area = region & x.rect() & y.rect();
    qint64 changed = 0;
    for (int row = area.top(); row <= area.bottom(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = area.left(); col <= area.right(); ++col) {
            const int d = std::max({std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                                    std::abs(qBlue(p[col]) - qBlue(q[col])), std::abs(qAlpha(p[col]) - qAlpha(q[col]))});
            changed += d > ChannelTolerance;
        }
    }
    return changed;
}

// What the window shows in words, one line each, in the widgets' order: texts, symbols, and
// whether each switch or check box is on.
inline QString describe(const QWidget *window)
{
    QStringList lines;
    if (!window->windowTitle().isEmpty())
        lines << u"title: " + window->windowTitle();
    for (const QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(window))
            continue;
        if (const auto *symbol = qobject_cast<const vono::ui::SymbolLabel *>(w)) {
            lines << u"symbol: " + symbol->symbol();
        } else if (const auto *label = qobject_cast<const QLabel *>(w); label && !label->text().isEmpty()) {
            lines << u"text: " + label->text();
        } else if (const auto *button = qobject_cast<const QAbstractButton *>(w)) {
            QString line = u"button: " + (button->text().isEmpty() ? button->accessibleName() : button->text());
            if (button->isCheckable())
                line += button->isChecked() ? u" [on]" : u" [off]";
            if (!button->isEnabled())
                line += u" [disabled]";
            lines << line;
        }
    }
    return lines.join(u'\n') + u'\n';
}

// Where each visible text label of `window` is in the picture; `origin` is the window's corner.
inline QList<std::pair<QString, QRect>> textRegions(const QWidget *window, QPoint origin)
{
    QList<std::pair<QString, QRect>> regions;
    for (const QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || qobject_cast<const vono::ui::SymbolLabel *>(label))
            continue;
        regions.append({label->text(), QRect(label->mapTo(window, QPoint(0, 0)) + origin, label->size())});
    }
    return regions;
}

// With `window`, also its words (a .txt beside the reference) and, pixel by pixel, its text labels.
inline void expectMatchesReference(const QImage &shot, const QString &name, const QWidget *window = nullptr,
                                   QPoint origin = {})
{
    ASSERT_FALSE(shot.isNull()) << qPrintable(name);
    if (window) {
        const QStringList unreadable = unreadableTexts(window->window());
        EXPECT_TRUE(unreadable.isEmpty()) << qPrintable(name) << ":\n" << qPrintable(unreadable.join(u'\n'));
    }
    const QString output = QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR "/") + name + u".png";
    QDir().mkpath(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR));
    EXPECT_TRUE(shot.save(output)) << qPrintable(output);
#if !VONO_SCREENSHOT_PIXELS
    // Another screen than the references': the words still match, the picture is not compared.
    // While the references are made again, their words are still being written.
    if (window && qEnvironmentVariable("VONO_UPDATE_SCREENSHOTS") != QLatin1String("1")) {
        QFile file(QStringLiteral(VONO_SCREENSHOT_REFERENCE_DIR "/") + name + u".txt");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no reference words for " << qPrintable(name);
        EXPECT_EQ(describe(window).toStdString(), QString::fromUtf8(file.readAll()).toStdString()) << qPrintable(name);
    }
    return;
#endif
    const QString reference = QStringLiteral(VONO_SCREENSHOT_REFERENCE_DIR "/") + name + u".png";
    const QString words = window ? describe(window) : QString();
    const QString wordsReference = QStringLiteral(VONO_SCREENSHOT_REFERENCE_DIR "/") + name + u".txt";
    if (window) {
        QFile out(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR "/") + name + u".txt");
        EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(words.toUtf8()) >= 0);
    }
    if (qEnvironmentVariable("VONO_UPDATE_SCREENSHOTS") == QLatin1String("1")) {
        QDir().mkpath(QStringLiteral(VONO_SCREENSHOT_REFERENCE_DIR));
        EXPECT_TRUE(shot.save(reference)) << qPrintable(reference);
        if (window) {
            QFile file(wordsReference);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(words.toUtf8()) >= 0) << qPrintable(wordsReference);
        }
        return;
    }
    if (window) {
        QFile file(wordsReference);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no reference " << qPrintable(wordsReference)
                                                    << "; make it with VONO_UPDATE_SCREENSHOTS=1 (see README)";
        EXPECT_EQ(words.toStdString(), QString::fromUtf8(file.readAll()).toStdString()) << qPrintable(name);
    }
    const QImage expected(reference);
    ASSERT_FALSE(expected.isNull()) << "no reference " << qPrintable(reference)
                                    << "; make it with VONO_UPDATE_SCREENSHOTS=1 (see README)";
    ASSERT_EQ(shot.size(), expected.size()) << qPrintable(name);
    const double changed = changedFraction(shot, expected);
    EXPECT_LE(changed, ChangedFraction) << qPrintable(name) << ": " << changed * 100
                                        << " % of the pixels changed; compare " << qPrintable(output) << " with "
                                        << qPrintable(reference);
    if (!window)
        return;
    for (const auto &[text, region] : textRegions(window, origin)) {
        EXPECT_LE(changedPixels(shot, expected, region), TextChangedPixels)
            << qPrintable(name) << ": the text \"" << qPrintable(text) << "\" at " << region.x() << "," << region.y()
            << " looks different; compare " << qPrintable(output) << " with " << qPrintable(reference);
    }
}

} // namespace screenshot_test
