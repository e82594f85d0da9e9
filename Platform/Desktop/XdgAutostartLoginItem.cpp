/*
 * Keeps an XDG autostart desktop file for the program. registerItem() writes the whole file
 * through QSaveFile, status() reads it back with a small [Desktop Entry] parser and checks the
 * Exec program, and unregisterItem() deletes it. execProgram() undoes the quoting of
 * quoteExecArgument(), so status() recovers the path that registerItem() wrote.
 */
#include "Platform/Desktop/XdgAutostartLoginItem.h"

#include <algorithm>

#include <QDir>
#include <QHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace platform {

namespace {

inline constexpr const char *ErrorDomain = "LoginItem";

Error loginItemError(const QString &description)
{
    return Error{QString::fromLatin1(ErrorDomain), 1, description};
}

// The keys of the [Desktop Entry] group, values with the format's string escapes undone.
QHash<QString, QString> readDesktopEntry(const QString &path)
{
    QHash<QString, QString> keys;
    QFile file(path);
    // An unreadable file yields no keys; status() then reports NotFound, because an empty Exec has
    // no absolute program.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inEntry = false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            // Only keys inside [Desktop Entry] count; any other group header turns collection off
            // until that group appears again.
            inEntry = line == u"[Desktop Entry]";
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Lines without '=' or with an empty key are skipped.
        if (!inEntry || eq <= 0)
            continue;
        QString value;
        const QString raw = line.mid(eq + 1).trimmed();
        for (qsizetype i = 0; i < raw.size(); ++i) {
            // \s, \n, \t and \r become their characters. Any other escaped character, a backslash
            // included, stands for itself, and a lone trailing backslash is kept.
            if (raw[i] == u'\\' && i + 1 < raw.size()) {
                const QChar next = raw[++i];
                value += next == u's' ? QChar(u' ')
                         : next == u'n' ? QChar(u'\n')
                         : next == u't' ? QChar(u'\t')
                         : next == u'r' ? QChar(u'\r')
                                        : next;
            } else {
                value += raw[i];
            }
        }
        keys.insert(line.left(eq).trimmed(), value);
    }
    return keys;
}

// A string value for the desktop entry format: one line, backslashes escaped.
QString escapeValue(QString value)
{
    // Backslashes are doubled first; otherwise the backslashes added for \n and the others would
    // be doubled too.
    value.replace(u'\\', QStringLiteral("\\\\"));
    value.replace(u'\n', QStringLiteral("\\n"));
    value.replace(u'\t', QStringLiteral("\\t"));
    value.replace(u'\r', QStringLiteral("\\r"));
    return value;
}

} // namespace

QString XdgAutostartLoginItem::standardDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + u"/autostart";
}

XdgAutostartLoginItem::XdgAutostartLoginItem(Entry entry, QString directory)
    : m_entry(std::move(entry)), m_directory(std::move(directory))
{
}

QString XdgAutostartLoginItem::filePath() const
{
    return m_directory + u'/' + m_entry.applicationId + u".desktop";
}

LoginItem::Status XdgAutostartLoginItem::status() const
{
    if (!QFileInfo::exists(filePath()))
        return Status::NotRegistered;
    const auto keys = readDesktopEntry(filePath());
    // Values are compared exactly, so "True" does not switch the entry off.
    if (keys.value(QStringLiteral("Hidden")) == u"true"
        || keys.value(QStringLiteral("X-GNOME-Autostart-enabled")) == u"false") {
        return Status::NotRegistered;
    }
    // A bare name such as "app", even one found on PATH, counts as NotFound.
    const QFileInfo program(execProgram(keys.value(QStringLiteral("Exec"))));
    if (!program.isAbsolute() || !program.isFile() || !program.isExecutable())
        return Status::NotFound;
    return Status::Enabled;
}

Expected<void, Error> XdgAutostartLoginItem::registerItem()
{
    // A refusal stops registration before any folder or file is created.
    if (!m_entry.refusal.isEmpty())
        return Unexpected{loginItemError(m_entry.refusal)};
    if (!QDir().mkpath(m_directory))
        return Unexpected{loginItemError(QStringLiteral("Could not create the folder %1.").arg(m_directory))};

    // QSaveFile replaces the entry only on commit, so a failed write leaves the old file in place.
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return Unexpected{loginItemError(
            QStringLiteral("Could not write %1: %2").arg(filePath(), file.errorString()))};
    }
    QString text;
    QTextStream out(&text);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << escapeValue(m_entry.name) << '\n'
        << "Comment=" << escapeValue(m_entry.comment) << '\n'
        << "Exec=" << escapeValue(quoteExecArgument(m_entry.executable)) << '\n'
        // Once the program is uninstalled the session skips the entry instead of failing to start it.
        << "TryExec=" << escapeValue(m_entry.executable) << '\n';
    if (!m_entry.icon.isEmpty())
        out << "Icon=" << escapeValue(m_entry.icon) << '\n';
    out
        << "Terminal=false\n"
        << "NoDisplay=true\n"
        << "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    file.write(text.toUtf8());
    if (!file.commit()) {
        return Unexpected{loginItemError(
            QStringLiteral("Could not write %1: %2").arg(filePath(), file.errorString()))};
    }
    return {};
}

Expected<void, Error> XdgAutostartLoginItem::unregisterItem()
{
    QFile file(filePath());
    // An already absent file counts as success, so unregistering twice is harmless.
    if (!file.exists() || file.remove())
        return {};
    return Unexpected{loginItemError(
        QStringLiteral("Could not remove %1: %2").arg(filePath(), file.errorString()))};
}

QString XdgAutostartLoginItem::quoteExecArgument(const QString &argument)
{
    // Field codes start with '%': a literal one is doubled, inside quotes or not.
    QString arg = argument;
    // Doubling comes first, so "50%x" is written "50%%x" rather than being read as the field code
    // %x.
    arg.replace(u'%', QStringLiteral("%%"));
    // Any of these characters, or an empty argument, forces double quotes.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    const bool needsQuotes = arg.isEmpty()
                             || std::any_of(arg.cbegin(), arg.cend(),
                                            [](QChar c) { return reserved.contains(c); });
    if (!needsQuotes)
        return arg;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : arg) {
        // Inside quotes only ", `, $ and backslash get a backslash; "/opt/My App/run" becomes
        // "\"/opt/My App/run\"".
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

QString XdgAutostartLoginItem::execProgram(const QString &exec)
{
    const QString trimmed = exec.trimmed();
    QString program;
    // A quoted program runs to the next unescaped quote, with each backslash escape reduced to its
    // character; an unterminated quote takes the rest of the line.
    if (trimmed.startsWith(u'"')) {
        for (qsizetype i = 1; i < trimmed.size(); ++i) {
            const QChar c = trimmed[i];
            if (c == u'\\' && i + 1 < trimmed.size()) {
                program += trimmed[++i];
            } else if (c == u'"') {
                break;
            } else {
                program += c;
            }
        }
    } else {
        // Unquoted, the program ends at the first space: "/usr/bin/app --hidden" gives
        // /usr/bin/app.
        program = trimmed.section(u' ', 0, 0);
    }
    // Undoes the % doubling after unquoting.
    program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return program;
}

} // namespace platform
