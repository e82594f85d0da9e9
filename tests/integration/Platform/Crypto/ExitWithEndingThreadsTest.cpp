#include <gtest/gtest.h>

#include <QProcess>

// OpenSSL 3's exit cleanup frees the state of threads that are ending at that moment, and
// their own exit hooks free it again: without keepStateUntilExit() about one such exit in four
// crashed (a double free, or a fault inside libcrypto).
TEST(OpenSslAtExit, AProcessEndsCleanlyWhileThreadsThatUsedOpenSslAreEnding)
{
    constexpr int Runs = 30;
    int crashed = 0;
    QString last;
    for (int run = 0; run < Runs; ++run) {
        QProcess helper;
        helper.setProcessChannelMode(QProcess::MergedChannels);
        helper.start(QStringLiteral(OPENSSL_EXIT_HELPER), {});
        ASSERT_TRUE(helper.waitForFinished(30'000)) << "the helper did not end";
        if (helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0) {
            ++crashed;
            last = QString::fromLocal8Bit(helper.readAll().left(2000));
        }
    }
    EXPECT_EQ(crashed, 0) << "of " << Runs << " runs; the last said:\n" << last.toStdString();
}
