#include "RotatingLog.h"

RotatingLog::RotatingLog(QString path, qint64 limit) : m_path(std::move(path)), m_limit(limit), m_file(m_path) {}

bool RotatingLog::open()
{
    return m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
}

void RotatingLog::write(const QString &line)
{
    QByteArray bytes = line.toLocal8Bit();
    // A line longer than the whole file is cut: the file's bound holds for any line.
    if (bytes.size() >= m_limit)
        bytes.truncate(m_limit - 1);
    bytes += '\n';
    if (!m_file.isOpen())
        return;
    if (m_file.size() + bytes.size() > m_limit) {
        m_file.close();
        QFile::remove(m_path + u".1");
        QFile::rename(m_path, m_path + u".1");
        if (!open())
            return;
    }
    m_file.write(bytes);
}
