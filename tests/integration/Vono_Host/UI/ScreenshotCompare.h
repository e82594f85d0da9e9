#pragma once

// Screenshots of the real windows compared with references checked into the repository. Every
// screenshot is written to the build folder (VONO_SCREENSHOT_OUTPUT_DIR); the reference lives in
// VONO_SCREENSHOT_REFERENCE_DIR. With VONO_UPDATE_SCREENSHOTS=1 the reference is replaced instead
// of compared:
//   VONO_UPDATE_SCREENSHOTS=1 ctest --test-dir build/test -R Screenshots
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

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

inline void expectMatchesReference(const QImage &shot, const QString &name)
{
    ASSERT_FALSE(shot.isNull()) << qPrintable(name);
    const QString output = QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR "/") + name + u".png";
    const QString reference = QStringLiteral(VONO_SCREENSHOT_REFERENCE_DIR "/") + name + u".png";
    QDir().mkpath(QStringLiteral(VONO_SCREENSHOT_OUTPUT_DIR));
    EXPECT_TRUE(shot.save(output)) << qPrintable(output);
    if (qEnvironmentVariable("VONO_UPDATE_SCREENSHOTS") == QLatin1String("1")) {
        QDir().mkpath(QStringLiteral(VONO_SCREENSHOT_REFERENCE_DIR));
        EXPECT_TRUE(shot.save(reference)) << qPrintable(reference);
        return;
    }
    const QImage expected(reference);
    ASSERT_FALSE(expected.isNull()) << "no reference " << qPrintable(reference)
                                    << "; make it with VONO_UPDATE_SCREENSHOTS=1 (see README)";
    ASSERT_EQ(shot.size(), expected.size()) << qPrintable(name);
    const double changed = changedFraction(shot, expected);
    EXPECT_LE(changed, ChangedFraction) << qPrintable(name) << ": " << changed * 100
                                        << " % of the pixels changed; compare " << qPrintable(output) << " with "
                                        << qPrintable(reference);
}

} // namespace screenshot_test
