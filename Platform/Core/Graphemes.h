#pragma once

#include <QString>
#include <QStringList>
#include <QTextBoundaryFinder>

namespace platform {

// The text split into user-perceived characters (extended grapheme clusters), so that cutting
// a name never splits an accented letter or an emoji.
inline QStringList graphemes(const QString &text)
{
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            out << text.mid(start, end - start);
        start = end;
    }
    return out;
}

} // namespace platform
