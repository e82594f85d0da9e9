#pragma once

#include <QFile>
#include <QString>

// A log file that never grows past `limit` bytes: a line that would take it past the limit
// starts it over, the full one kept as <path>.1 (replacing the one before). At most twice the
// limit on disk, however long the program runs.
class RotatingLog {
public:
    RotatingLog(QString path, qint64 limit);

    // False when the file cannot be written.
    bool open();
    void write(const QString &line);

private:
    QString m_path;
    qint64 m_limit;
    QFile m_file;
};
