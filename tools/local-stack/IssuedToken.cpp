#include "IssuedToken.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace issued_token {

QString randomHex(int bytes)
{
    Q_ASSERT(bytes > 0 && bytes % 4 == 0);
    QByteArray data(bytes, '\0');
    // system(): the operating system's CSPRNG, never the seeded generator.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(data.data()), bytes / 4);
    return QString::fromLatin1(data.toHex());
}

QString make(QStringView prefix)
{
    return prefix.toString() + randomHex(32);
}

} // namespace issued_token
