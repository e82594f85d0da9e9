#include "Platform/Update/QtUpdateUserDriver.h"

#include "support/Await.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using platform::QtUpdateUserDriver;
using Choice = platform::UpdateUserDriver::Choice;

namespace {

template <typename T>
T *window(const char *name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String(name) && widget->isVisible())
            if (auto *typed = qobject_cast<T *>(widget))
                return typed;
    }
    return nullptr;
}

} // namespace

TEST(QtUpdateUserDriver, TheOfferAnswersWithTheButtonPressed)
{
    for (const Choice pressed : {Choice::install, Choice::later}) {
        QtUpdateUserDriver driver(QStringLiteral("Vono Host"));
        QTimer::singleShot(0, [pressed] {
            auto *offer = window<QMessageBox>("updateOffer");
            ASSERT_NE(offer, nullptr);
            EXPECT_EQ(offer->text(), QStringLiteral("Version 2.0 is available"));
            const QString label = pressed == Choice::install ? QStringLiteral("Install") : QStringLiteral("Later");
            for (QAbstractButton *button : offer->buttons())
                if (button->text() == label)
                    QTest::mouseClick(button, Qt::LeftButton);
        });
        EXPECT_EQ(vono_test::await(driver.askToInstall(QStringLiteral("2.0"))), pressed);
    }
}

TEST(QtUpdateUserDriver, CancelInTheProgressWindowIsReported)
{
    QtUpdateUserDriver driver(QStringLiteral("Vono Host"));
    QSignalSpy cancels(&driver, &QtUpdateUserDriver::cancelRequested);
    driver.showDownloadProgress(512 * 1024, 1024 * 1024);
    auto *progress = window<QProgressDialog>("updateProgress");
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->labelText(), QStringLiteral("Downloading update…"));
    EXPECT_EQ(progress->value(), 512);
    EXPECT_EQ(progress->maximum(), 1024);
    auto *cancel = progress->findChild<QPushButton *>();
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_EQ(cancels.count(), 1);
}
