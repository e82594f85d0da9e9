// The host as a person installs it: `cmake --install` into a prefix of its own, and the Debian
// package installed with dpkg, each on a private desktop whose data folders include the install.
// The desktop finds the installed entry as the handler of vevezidu: links (gio, xdg-mime) and its
// icon in the icon theme; the installed host signs in through the browser, whose redirect comes
// back through `gio open` and the installed entry alone. The host in the program's place is the
// one built for the local stack (the install's "local-stack" component); everything else is the
// real install. The package goes into /usr and dpkg's database through overlays in a mount
// namespace of the test's own, so the machine never sees it, and is removed again.
#include "AccessibleTree.h"
#include "LocalStack.h"
#include "PointerClick.h"
#include "PrivateNetwork.h"
#include "ProductRig.h"
#include "Waiting.h"
#include "support/RealParts.h"
#include "support/ScratchDisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace {

constexpr quint16 StackPort = 27800;
constexpr int SignInWaitMs = 60'000;
const QString DesktopId = QStringLiteral("com.vevezidu.vonohost");
const QString Scheme = QStringLiteral("x-scheme-handler/vevezidu");

using Node = AccessibleTree::Node;

struct Finished {
    int exitCode = -1;
    QString output;
};

// Runs a program to its end (up to five minutes) with `environment` added to this process's.
Finished run(const QString &program, const QStringList &arguments, const QProcessEnvironment &added = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(added);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(300'000))
        process.kill();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

std::string describe(const Finished &r) { return QString(u"exit " + QString::number(r.exitCode) + u": " + r.output).toStdString(); }

class InstalledHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loopbackNamespaceIsolated()) << "needs a network namespace of its own (root)";
        stack.identity().asksConsent = false;
        ASSERT_TRUE(stack.start(stackPort())) << "port " << stackPort() << " is taken in the test's namespace";
        QString why;
        ASSERT_TRUE(tree.connect(&why)) << why.toStdString();
        ASSERT_TRUE(tree.watchShown());
        ASSERT_TRUE(installBrowser(QStringLiteral("gio open"), &why)) << why.toStdString();
    }

    virtual quint16 stackPort() const { return StackPort; }

    // The scripted browser as the desktop's web browser; it hands the sign-in's redirect to
    // `opener` ("gio open", "xdg-open"), which has to find the handler's entry on its own.
    bool installBrowser(const QString &opener, QString *why)
    {
        const QString script = scratch.filePath(QStringLiteral("open-link"));
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\nexec " + opener.toUtf8() + " \"$1\"\n") < 0)
            return *why = u"cannot write " + script, false;
        file.close();
        file.setPermissions(file.permissions() | QFile::ExeOwner);
        return installScriptedBrowser(QStringLiteral(VONO_SCRIPTED_BROWSER_BINARY), script, why);
    }

    // What a person finds once it is installed with `share` among the desktop's data folders.
    void checkDesktopFinds(const QString &share, const QProcessEnvironment &desktop)
    {
        const QString entry = share + u"/applications/" + DesktopId + u".desktop";
        const Finished valid = run(QStringLiteral("desktop-file-validate"), {entry});
        EXPECT_EQ(valid.exitCode, 0) << describe(valid);
        EXPECT_TRUE(valid.output.trimmed().isEmpty()) << describe(valid);
        const Finished metainfo = run(QStringLiteral("appstreamcli"),
                                 {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                  share + u"/metainfo/" + DesktopId + u".metainfo.xml"});
        EXPECT_EQ(metainfo.exitCode, 0) << describe(metainfo);

        // GIO (what browsers and `gio open` ask) and xdg-mime name the installed entry.
        const Finished gio = run(QStringLiteral("gio"), {QStringLiteral("mime"), Scheme}, desktop);
        EXPECT_EQ(gio.exitCode, 0) << describe(gio);
        EXPECT_TRUE(gio.output.contains(DesktopId + u".desktop")) << describe(gio);
        const Finished xdg = run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), Scheme},
                            desktop);
        EXPECT_EQ(xdg.output.trimmed(), DesktopId + u".desktop") << describe(xdg);

        // The icon the entry names, through the hicolor theme as the desktop's data folders make
        // it up (its index comes with the theme's package, the icons with the install).
        QIcon::setThemeSearchPaths({share + u"/icons", QStringLiteral("/usr/share/icons")});
        QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
        QIcon::setThemeName(QStringLiteral("hicolor"));
        const QIcon icon = QIcon::fromTheme(DesktopId);
        EXPECT_FALSE(icon.isNull()) << "no icon " << DesktopId.toStdString() << " under " << share.toStdString();
        EXPECT_FALSE(icon.pixmap(48, 48).isNull());
    }

    // Starts `program` as the installed host and signs in from its onboarding window; with
    // `launchAtLogin`, goes on to the ready step and turns its launch-at-login switch on.
    void signInThroughTheBrowser(const QString &program, const QProcessEnvironment &desktop, bool launchAtLogin = false)
    {
        QProcessEnvironment environment = desktop;
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        ASSERT_TRUE(host.start(environment, program));
        ASSERT_TRUE(test_wait::waitUntil([&] {
            const auto found = tree.application(host.pid());
            if (found)
                app = *found;
            return found.has_value();
        })) << "the installed host never joined the accessibility bus\n" << host.output().toStdString();
        const auto signIn = waitFor(QStringLiteral("Sign in to Vono Host with your Harbent Account"), true);
        ASSERT_TRUE(signIn) << diagnostics();
        const QRect box = tree.extents(*signIn);
        ASSERT_TRUE(box.isValid() && test_pointer::click(box.center()));
        EXPECT_TRUE(waitFor(QStringLiteral("Allow system permissions"), false, SignInWaitMs)) << diagnostics();
        EXPECT_FALSE(waitForPresentDevice(stack, 30'000).isEmpty()) << diagnostics();
        if (launchAtLogin)
            turnOnLaunchAtLogin(program);
        host.stop();
    }

    // Through the switch's accessibility action, as a screen reader turns it: the desktop's
    // autostart folder gets an entry that starts the installed program.
    void turnOnLaunchAtLogin(const QString &program)
    {
        const auto next = waitFor(QStringLiteral("Continue"), true);
        ASSERT_TRUE(next) << diagnostics();
        const QRect box = tree.extents(*next);
        ASSERT_TRUE(box.isValid() && test_pointer::click(box.center()));
        const auto launchAtLogin = waitFor(QStringLiteral("Launch Vono Host at login"), true);
        ASSERT_TRUE(launchAtLogin) << diagnostics();
        ASSERT_TRUE(tree.doAction(*launchAtLogin, QStringLiteral("Toggle"))) << diagnostics();
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME", QDir::homePath() + u"/.config");
        QString entry;
        EXPECT_TRUE(test_wait::waitUntil([&] {
            for (const QFileInfo &file : QDir(config + u"/autostart").entryInfoList({QStringLiteral("*.desktop")})) {
                QFile read(file.filePath());
                if (read.open(QIODevice::ReadOnly) && (entry = QString::fromUtf8(read.readAll())).contains(u"Exec="))
                    return true;
            }
            return false;
        })) << "no autostart entry under " << config.toStdString() << "\n" << diagnostics();
        const QString installed = QFileInfo(program).canonicalFilePath();
        EXPECT_TRUE(entry.contains(installed) || entry.contains(program)) << entry.toStdString();
        EXPECT_TRUE(test_wait::waitUntil([&] { return tree.isChecked(*launchAtLogin); })) << diagnostics();
    }

    std::optional<Node> waitFor(const QString &name, bool pressable, int timeoutMs = 30'000)
    {
        std::optional<Node> found;
        test_wait::waitUntil([&] {
            found = tree.findAnywhere(app, [&](const Node &node) {
                return tree.name(node) == name && (!pressable || !tree.actions(node).isEmpty());
            });
            return found.has_value();
        }, timeoutMs);
        return found;
    }

    std::string diagnostics()
    {
        return QString(u"host's windows:\n" + tree.describe(app).join(u'\n') + u"\nhost output:\n"
                       + QString::fromLocal8Bit(host.output()) + u"\nstack:\n" + log.join(u'\n'))
            .toStdString();
    }

    QTemporaryDir scratch;
    QStringList log;
    LocalStack stack{[this](const QString &line) { log << line; }};
    AccessibleTree tree;
    HostProcess host;
    Node app;
};

// Every path under `root` whose name mentions the product.
QStringList productPathsUnder(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next().mid(root.size());
        if (path.contains(QStringLiteral("vono"), Qt::CaseInsensitive) || path.contains(DesktopId))
            found << path;
    }
    return found;
}

// An overlay over `target` whose changes go to `upper`, seen only in this mount namespace.
bool overlay(const QString &target, const QString &upper, const QString &work)
{
    QDir().mkpath(upper);
    QDir().mkpath(work);
    const QByteArray options = "lowerdir=" + QFile::encodeName(target) + ",upperdir=" + QFile::encodeName(upper)
                               + ",workdir=" + QFile::encodeName(work);
    return ::mount("overlay", QFile::encodeName(target).constData(), "overlay", 0, options.constData()) == 0;
}

} // namespace

TEST_F(InstalledHost, CmakeInstallIntoAPrefixIsFoundByTheDesktopAndSignsIn)
{
    const QString prefix = scratch.filePath(QStringLiteral("prefix"));
    // What another application put in the prefix before: the uninstall leaves it alone.
    const QString otherEntry = prefix + u"/share/applications/other.desktop";
    QDir().mkpath(prefix + u"/share/applications");
    QDir().mkpath(prefix + u"/bin");
    QFile other(otherEntry);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\nMimeType=x-scheme-handler/other;\n");
    other.close();
    ASSERT_TRUE(QFile::copy(otherEntry, prefix + u"/bin/other"));
    for (const QStringList &component : {QStringList{}, QStringList{QStringLiteral("--component"), QStringLiteral("local-stack")}}) {
        // cmake --install skips a file whose copy is not older than the one it would install:
        // the production host, linked a moment after the local one, would stay in its place.
        if (!component.isEmpty())
            QFile::remove(prefix + u"/lib/vono-host/vono-host");
        const Finished install = run(QStringLiteral(VONO_CMAKE_COMMAND),
                                QStringList{QStringLiteral("--install"), QStringLiteral(VONO_BUILD_DIR),
                                            QStringLiteral("--prefix"), prefix} + component);
        ASSERT_EQ(install.exitCode, 0) << describe(install);
    }
    // The layout: the program in a folder of its own, a launcher link to it.
    EXPECT_TRUE(QFileInfo(prefix + u"/lib/vono-host/vono-host").isExecutable());
    EXPECT_TRUE(QFileInfo::exists(prefix + u"/lib/vono-host/vono-host.folder"));
    EXPECT_EQ(QFileInfo(prefix + u"/bin/vono-host").symLinkTarget(), prefix + u"/lib/vono-host/vono-host");

    // No icon cache where none was: in ~/.local it would hide other applications' icons.
    EXPECT_FALSE(QFileInfo::exists(prefix + u"/share/icons/hicolor/icon-theme.cache"));
    EXPECT_TRUE(QFileInfo::exists(prefix + u"/share/man/man1/vono-host.1.gz"));

    QProcessEnvironment desktop;
    desktop.insert(QStringLiteral("XDG_DATA_DIRS"), prefix + u"/share:/usr/local/share:/usr/share");
    checkDesktopFinds(prefix + u"/share", desktop);
    signInThroughTheBrowser(prefix + u"/bin/vono-host", desktop, true);

    // The install's own uninstall leaves the prefix as it found it: no file or folder of it, the
    // other application's files and folders in place, the menu's cache (which the install made)
    // kept for the other entry and no longer naming the host.
    const Finished uninstall = run(QStringLiteral("sh"), {prefix + u"/share/vono-host/uninstall"});
    EXPECT_EQ(uninstall.exitCode, 0) << describe(uninstall);
    EXPECT_EQ(productPathsUnder(prefix).join(u' ').toStdString(), "");
    QStringList left;
    QDirIterator remaining(prefix, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (remaining.hasNext())
        left << remaining.next().mid(prefix.size() + 1);
    left.sort();
    EXPECT_EQ(left, (QStringList{QStringLiteral("bin"), QStringLiteral("bin/other"), QStringLiteral("share"),
                                 QStringLiteral("share/applications"), QStringLiteral("share/applications/mimeinfo.cache"),
                                 QStringLiteral("share/applications/other.desktop")}));
    QFile cache(prefix + u"/share/applications/mimeinfo.cache");
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    const QByteArray cached = cache.readAll();
    EXPECT_TRUE(cached.contains("x-scheme-handler/other=other.desktop")) << cached.constData();
    EXPECT_FALSE(cached.contains("vevezidu")) << cached.constData();
}

TEST_F(InstalledHost, DebianPackageInstallsSignsInAndRemovesCleanly)
{
    VONO_REQUIRE_REAL_PART(privateMountsEntered(), "root for a mount namespace of the test's own");
    // The package as the README builds it, which lintian checks; then the same with the
    // local-stack host in the program's place, which is installed.
    const QString build = QStringLiteral(VONO_BUILD_DIR);
    const auto pack = [&](const QString &folder, const QStringList &extra) -> QString {
        const Finished packed = run(QStringLiteral(VONO_CPACK_COMMAND),
                                    QStringList{QStringLiteral("--config"), build + u"/CPackConfig.cmake",
                                                QStringLiteral("-B"), folder} + extra);
        const QStringList debs = QDir(folder).entryList({QStringLiteral("vono-host_*.deb")}, QDir::Files);
        EXPECT_EQ(packed.exitCode, 0) << describe(packed);
        EXPECT_EQ(debs.size(), 1) << describe(packed);
        return debs.size() == 1 ? folder + u'/' + debs.first() : QString();
    };
    const QString shipped = pack(scratch.filePath(QStringLiteral("shipped")), {});
    ASSERT_FALSE(shipped.isEmpty());
    const Finished lint = run(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"), shipped});
    EXPECT_EQ(lint.exitCode, 0) << describe(lint);
    const QString deb = pack(scratch.filePath(QStringLiteral("local")),
                             {QStringLiteral("-D"), u"CPACK_INSTALL_CMAKE_PROJECTS=" + build + u";VonoHost;ALL;/;" + build
                                                        + u";VonoHost;local-stack;/"});
    ASSERT_FALSE(deb.isEmpty());

    // /usr and dpkg's state as they are, with the test's changes kept aside.
    const QString changes = scratch.filePath(QStringLiteral("changes"));
    for (const char *target : {"/usr", "/var/lib/dpkg", "/var/log"}) {
        const QString name = QString::fromLatin1(target).mid(1).replace(u'/', u'-');
        ASSERT_TRUE(overlay(QString::fromLatin1(target), changes + u"/upper-" + name, changes + u"/work-" + name))
            << target << ": " << std::strerror(errno);
    }

    // A prefix install beside the package, removed while the package is installed and made again
    // before the package goes: neither removal touches the other install.
    const QString prefix = scratch.filePath(QStringLiteral("prefix"));
    const auto installPrefix = [&] {
        const Finished installed = run(QStringLiteral(VONO_CMAKE_COMMAND),
                                       {QStringLiteral("--install"), build, QStringLiteral("--prefix"), prefix});
        EXPECT_EQ(installed.exitCode, 0) << describe(installed);
    };
    const auto uninstallPrefix = [&] {
        const Finished removed = run(QStringLiteral("sh"), {prefix + u"/share/vono-host/uninstall"});
        EXPECT_EQ(removed.exitCode, 0) << describe(removed);
        EXPECT_EQ(productPathsUnder(prefix).join(u' ').toStdString(), "");
    };
    installPrefix();

    const Finished install = run(QStringLiteral("dpkg"), {QStringLiteral("-i"), deb});
    ASSERT_EQ(install.exitCode, 0) << describe(install);
    uninstallPrefix();
    const Finished verify = run(QStringLiteral("dpkg"), {QStringLiteral("-V"), QStringLiteral("vono-host")});
    EXPECT_EQ(verify.exitCode, 0) << describe(verify);
    EXPECT_EQ(verify.output.toStdString(), "") << "the prefix's uninstall changed the package's files";
    installPrefix();
    EXPECT_EQ(QFileInfo(QStringLiteral("/usr/bin/vono-host")).symLinkTarget(), QStringLiteral("/usr/lib/vono-host/vono-host"));
    const Finished owner = run(QStringLiteral("dpkg"), {QStringLiteral("-S"), QStringLiteral("/usr/lib/vono-host/vono-host")});
    EXPECT_TRUE(owner.output.startsWith(QStringLiteral("vono-host:"))) << describe(owner);

    // The desktop's own data folders, as after a login: dpkg's triggers refreshed their caches.
    checkDesktopFinds(QStringLiteral("/usr/share"), {});
    signInThroughTheBrowser(QStringLiteral("/usr/bin/vono-host"), {});

    const Finished remove = run(QStringLiteral("dpkg"), {QStringLiteral("--purge"), QStringLiteral("vono-host")});
    ASSERT_EQ(remove.exitCode, 0) << describe(remove);
    // The prefix install outlived the package whole, and goes with its own uninstall.
    EXPECT_TRUE(QFileInfo(prefix + u"/lib/vono-host/vono-host").isExecutable());
    EXPECT_TRUE(QFileInfo::exists(prefix + u"/share/applications/" + DesktopId + u".desktop"));
    uninstallPrefix();
    // Nothing of it is left in /usr, and the caches no longer name it.
    EXPECT_EQ(productPathsUnder(changes + u"/upper-usr").join(u' ').toStdString(), "");
    const Finished gio = run(QStringLiteral("gio"), {QStringLiteral("mime"), Scheme});
    EXPECT_FALSE(gio.output.contains(DesktopId)) << describe(gio);
    QFile cache(QStringLiteral("/usr/share/applications/mimeinfo.cache"));
    if (cache.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(cache.readAll().contains("vevezidu"));
    }
}

namespace {

// The run command's own handler (scripts/link-handler.sh, as run.sh registers it) for the host it
// built, on a stack port other than the built-in one, so that only the entry's launcher can tell
// a host it starts where the stack is. The redirect comes back through xdg-open on a desktop it
// does not recognise (no XDG_CURRENT_DESKTOP, as on a bare window manager: its generic mode runs
// the entry's Exec line split at blanks, quotes kept) and through gio.
class RunCommandHandler : public InstalledHost, public ::testing::WithParamInterface<const char *> {
protected:
    quint16 stackPort() const override { return StackPort + 1; }
};

} // namespace

TEST_P(RunCommandHandler, SignsInThroughTheOpener)
{
    const QString opener = QString::fromLatin1(GetParam());
    if (opener == u"xdg-open") {
        ASSERT_TRUE(qEnvironmentVariableIsEmpty("XDG_CURRENT_DESKTOP")) << "xdg-open would not be in its generic mode";
    }
    QString why;
    ASSERT_TRUE(installBrowser(opener, &why)) << why.toStdString();
    const QString folder = scratch.filePath(QStringLiteral("run"));
    const QString port = QString::number(stackPort());
    const Finished registered = run(QStringLiteral("bash"), {QStringLiteral(VONO_LINK_HANDLER_SCRIPT), QStringLiteral("register"),
                                                             QStringLiteral(VONO_HOST_LOCAL_BINARY), port, folder});
    ASSERT_EQ(registered.exitCode, 0) << describe(registered);
    const Finished valid = run(QStringLiteral("desktop-file-validate"),
                               {qEnvironmentVariable("XDG_DATA_HOME") + u"/applications/com.vevezidu.vonohost.local.desktop"});
    EXPECT_EQ(valid.exitCode, 0) << describe(valid);

    QProcessEnvironment onThePort;
    onThePort.insert(QStringLiteral("VONO_LOCAL_STACK_PORT"), port);
    signInThroughTheBrowser(QStringLiteral(VONO_HOST_LOCAL_BINARY), onThePort);

    const Finished unregistered = run(QStringLiteral("bash"), {QStringLiteral(VONO_LINK_HANDLER_SCRIPT), QStringLiteral("unregister"), folder});
    EXPECT_EQ(unregistered.exitCode, 0) << describe(unregistered);
    const Finished handler = run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), Scheme});
    EXPECT_EQ(handler.output.trimmed(), QString()) << "the run's handler outlived the run";
}

INSTANTIATE_TEST_SUITE_P(Opener, RunCommandHandler, ::testing::Values("xdg-open", "gio open"),
                         [](const ::testing::TestParamInfo<const char *> &opener) {
                             return std::string(opener.param).substr(0, 3) == "xdg" ? std::string("XdgOpenGenericMode")
                                                                                     : std::string("GioOpen");
                         });
