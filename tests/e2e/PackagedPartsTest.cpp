// What the package must name beside the libraries the program links: the plugins it loads by
// name at run time (Qt's SVG image and icon engines, the GStreamer elements of the media engine),
// which dpkg-shlibdeps cannot see. The built program is started on a private display in a network
// namespace of the test's own; every plugin file it maps must belong to a package the package's
// Depends names, or to one that comes with a library it links; its windows carry the class the
// menu entry names. Also what the program says before it opens a window: --help, --version, and
// no display at all.
#include "PrivateNetwork.h"
#include "Waiting.h"
#include "support/RealParts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QFile>
#include <QHash>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

namespace {

const QString Program = QStringLiteral(VONO_HOST_BINARY);

struct Finished {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Finished run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(120'000))
        process.kill();
    process.waitForFinished();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

// The package owning each path (dpkg -S); paths no package owns are left out.
QHash<QString, QString> owners(const QStringList &paths)
{
    QHash<QString, QString> found;
    if (paths.isEmpty())
        return found;
    const Finished dpkg = run(QStringLiteral("dpkg"), QStringList{QStringLiteral("-S")} + paths,
                              QProcessEnvironment::systemEnvironment());
    // "libqt6svg6:amd64: /usr/lib/.../libqsvg.so"
    static const QRegularExpression line(QStringLiteral("^([^:,\\s]+)(?::[^:\\s]+)?: (/.*)$"));
    for (const QString &text : QString::fromLocal8Bit(dpkg.out).split(u'\n', Qt::SkipEmptyParts)) {
        const auto match = line.match(text);
        if (match.hasMatch())
            found.insert(match.captured(2), match.captured(1));
    }
    return found;
}

// The files a process has mapped, by their real paths.
QStringList mappedFiles(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QSet<QString> files;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf(" /");
        if (slash >= 0)
            files.insert(QFileInfo(QString::fromLocal8Bit(line.mid(slash + 1))).canonicalFilePath());
    }
    files.remove(QString());
    return QStringList(files.cbegin(), files.cend());
}

bool isLoadedByName(const QString &path)
{
    return path.contains(u"/qt6/plugins/") || path.contains(u"/gstreamer-1.0/");
}

} // namespace

TEST(PackagedParts, EveryPluginTheProgramLoadsComesWithAPackageItDependsOnAndItsWindowsNameTheEntry)
{
    VONO_REQUIRE_REAL_PART(loopbackNamespaceIsolated(), "root for a network namespace of the test's own");
    ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "run inside the test environment with a display";
    const QSet<QString> depends = [] {
        const QStringList listed = QStringLiteral(VONO_PACKAGE_DEPENDS).split(u',', Qt::SkipEmptyParts);
        return QSet<QString>(listed.cbegin(), listed.cend());
    }();

    // What shlibdeps adds: the packages of the libraries the program links.
    const Finished ldd = run(QStringLiteral("ldd"), {Program}, QProcessEnvironment::systemEnvironment());
    ASSERT_EQ(ldd.exitCode, 0) << ldd.err.constData();
    QStringList linked;
    static const QRegularExpression library(QStringLiteral("=> (/\\S+)"));
    for (const auto &match : library.globalMatch(QString::fromLocal8Bit(ldd.out)))
        linked << QFileInfo(match.captured(1)).canonicalFilePath();
    QSet<QString> allowed = depends;
    for (const QString &package : owners(linked))
        allowed.insert(package);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess host;
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(Program, {});
    ASSERT_TRUE(host.waitForStarted());
    // The window's logo and symbols, the platform, and the media engine, which loads while the
    // host starts.
    const QStringList expected{QStringLiteral("/libqxcb.so"), QStringLiteral("/libqsvg.so"), QStringLiteral("/libqsvgicon.so"),
                               QStringLiteral("/libgstwebrtc.so"), QStringLiteral("/libgstnice.so"),
                               QStringLiteral("/libgstx264.so"), QStringLiteral("/libgstdtls.so"),
                               QStringLiteral("/libgstpulseaudio.so")};
    QStringList plugins;
    const bool allLoaded = test_wait::waitUntil([&] {
        plugins.clear();
        for (const QString &file : mappedFiles(host.processId())) {
            if (isLoadedByName(file))
                plugins << file;
        }
        return std::all_of(expected.cbegin(), expected.cend(), [&](const QString &name) {
            return std::any_of(plugins.cbegin(), plugins.cend(), [&](const QString &file) { return file.endsWith(name); });
        });
    }, test_wait::StartUpMs);
    // Its windows carry the class the menu entry names (StartupWMClass), so a dock ties them to it.
    QString windowClasses;
    const bool windowShown = test_wait::waitUntil([&] {
        const Finished windows = run(QStringLiteral("xdotool"),
                                     {QStringLiteral("search"), QStringLiteral("--pid"),
                                      QString::number(host.processId()), QStringLiteral("--name"), QStringLiteral(".")},
                                     QProcessEnvironment::systemEnvironment());
        windowClasses.clear();
        for (const QByteArray &id : windows.out.split('\n')) {
            if (!id.isEmpty())
                windowClasses += QString::fromLocal8Bit(
                    run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::fromLatin1(id), QStringLiteral("WM_CLASS")},
                        QProcessEnvironment::systemEnvironment())
                        .out);
        }
        return windowClasses.contains(u"WM_CLASS(STRING) = ");
    });
    host.terminate();
    if (!host.waitForFinished(10'000)) {
        host.kill();
        host.waitForFinished();
    }
    ASSERT_TRUE(allLoaded) << "loaded: " << plugins.join(u' ').toStdString() << "\nhost said:\n"
                           << host.readAll().constData();

    ASSERT_TRUE(windowShown) << "no window of the host found";
    QFile entry(QStringLiteral(VONO_DESKTOP_ENTRY));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const auto startupClass = QRegularExpression(QStringLiteral("(?m)^StartupWMClass=(.*)$")).match(QString::fromUtf8(entry.readAll()));
    ASSERT_TRUE(startupClass.hasMatch());
    // Qt's helper windows (selection owner, ...) have no class; every window that has one names the entry's.
    for (const QString &line : windowClasses.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(u"WM_CLASS(STRING) = ")) {
            EXPECT_EQ(line.toStdString(),
                      QString(u"WM_CLASS(STRING) = \"" + startupClass.captured(1) + u"\", \"Vono Host\"").toStdString());
        }
    }

    const QHash<QString, QString> owned = owners(plugins);
    for (const QString &plugin : plugins) {
        const QString package = owned.value(plugin);
        EXPECT_FALSE(package.isEmpty()) << plugin.toStdString() << " belongs to no package";
        EXPECT_TRUE(allowed.contains(package))
            << plugin.toStdString() << " comes with " << package.toStdString()
            << ", which the package's Depends (app/CMakeLists.txt) does not name";
    }
}

TEST(PackagedParts, HelpAndVersionNeedNoDisplayAndNoDisplayIsSaidPlainly)
{
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    bare.remove(QStringLiteral("DISPLAY"));
    bare.remove(QStringLiteral("WAYLAND_DISPLAY"));
    bare.remove(QStringLiteral("QT_QPA_PLATFORM"));

    const Finished help = run(Program, {QStringLiteral("--help")}, bare);
    EXPECT_EQ(help.exitCode, 0) << help.err.constData();
    EXPECT_TRUE(help.out.startsWith("Usage: vono-host [URL...]\n")) << help.out.constData();

    const Finished version = run(Program, {QStringLiteral("--version")}, bare);
    EXPECT_EQ(version.exitCode, 0) << version.err.constData();
    EXPECT_TRUE(version.out.startsWith("Vono Host ")) << version.out.constData();

    // Instead of Qt's abort (status 134).
    const Finished noDisplay = run(Program, {}, bare);
    EXPECT_EQ(noDisplay.exitCode, 1) << noDisplay.err.constData();
    EXPECT_TRUE(noDisplay.err.contains("vono-host: no X display to run on (DISPLAY is not set)."))
        << noDisplay.err.constData();
}
