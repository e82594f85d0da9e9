#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <mutex>
#include <thread>

// Everything this process prints while the object lives: its standard output and error,
// including what child processes that inherit them write there, and every Qt message. It still
// reaches the real streams as it comes, so a test's output reads as usual. For tests that check
// what the code under test never prints, such as secrets. One at a time per process.
class PrintedOutput {
public:
    PrintedOutput();
    ~PrintedOutput();
    PrintedOutput(const PrintedOutput &) = delete;
    PrintedOutput &operator=(const PrintedOutput &) = delete;

    // Puts the real streams back and takes in what was still on its way; nothing is recorded
    // after it. The destructor does it too.
    void stop();
    // What was printed (standard output and error interleaved, then Qt's messages); all of it
    // once stopped.
    QString text();

    // Those of `secrets` found in `text`.
    static QStringList secretsIn(const QString &text, const QStringList &secrets);
    // "<file>: <secret>" for every regular file under `folder` (but not under a folder named
    // in `skipping`) that holds one of `secrets`.
    static QStringList secretsInFiles(const QString &folder, const QStringList &secrets,
                                      const QStringList &skipping = {});

private:
    void pump();
    void appendQtMessage(const QString &message);
    static void onQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    struct Stream {
        int fd = -1;      // 1 or 2
        int saved = -1;   // the real stream
        int readEnd = -1; // what is written to `fd` comes out here
    };
    std::array<Stream, 2> m_streams;
    int m_stop[2] = {-1, -1};
    std::mutex m_mutex;
    QByteArray m_printed;
    QByteArray m_qtMessages;
    std::thread m_pump;
    bool m_restored = false;
};
