#include "Platform/Update/AppcastUpdater.h"

#include "LocalHttpServer.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Desktop/ProcessRunner.h"
#include "Platform/Update/ScriptedUpdateUserDriver.h"
#include "Platform/Update/UpdateInstaller.h"
#include "UpdateTestFiles.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <openssl/evp.h>

#include <memory>

#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

using update_test::readFile;
using update_test::writeFile;

namespace {

// The product's marks, which the feeds and signatures below carry.
const QString FeedNamespace = QStringLiteral("urn:vono:update:1");
// What marks a whole install folder.
const QString FolderMarker = QStringLiteral("app.folder");
// The same tag goes into config.signatureTag and into every signed message, so the signatures made
// here and the updater's check cover the same tag.
constexpr const char *SignatureTag = "vono-update-1";

// A fresh Ed25519 key pair.
class SigningKey {
public:
    // Each SigningKey generates a new Ed25519 pair, so two instances hold different keys, which
    // the "signed with another key" case relies on.
    SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

    QString publicKeyBase64() const
    {
        // Ed25519 public keys are 32 bytes and signatures 64 bytes; 32 raw bytes base64-encode to
        // 44 characters.
        QByteArray raw(32, Qt::Uninitialized);
        size_t length = size_t(raw.size());
        EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length);
        return QString::fromLatin1(raw.toBase64());
    }
    QByteArray sign(const QByteArray &message) const
    {
        QByteArray signature(64, Qt::Uninitialized);
        size_t length = size_t(signature.size());
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // No digest is given because Ed25519 signs the whole message in the single EVP_DigestSign
        // call that follows.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get());
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()));
        return signature;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// The application: a script that writes its version and its arguments to the file named first.
QByteArray appScript(const char *version)
{
    // Run with the arguments "<out> --relaunched", appScript("2.0") writes the line "2.0 <out>
    // --relaunched" into <out>, which the install tests compare.
    return QByteArray("#!/bin/sh\necho \"") + version + " $*\" > \"$1\"\n";
}

// A gzip-compressed tar of `tree`'s contents; `extraArguments` go before the member list.
QByteArray makeArchive(const QString &tree, const QString &archivePath,
                       const QStringList &extraArguments = {}, const QStringList &members = {QStringLiteral(".")})
{
    // -C makes the member paths relative to `tree`; the default member "." takes the whole tree,
    // marker included.
    QStringList arguments{QStringLiteral("-czf"), archivePath, QStringLiteral("-C"), tree};
    arguments << extraArguments << members;
    // tar gets 30 seconds; only a normal exit with status 0 counts as success, and the archive
    // bytes are read back from archivePath.
    const auto outcome = test_wait::awaitFor(runProcess(QStringLiteral("tar"), arguments, 30s, true));
    EXPECT_TRUE(outcome && outcome->kind == ProcessOutcome::Kind::Finished && outcome->exitCode == 0);
    return readFile(archivePath);
}

// The feed holds two items: a 1.0 item with a placeholder address and signature, and the offered
// item with its archive address, byte length and base64 signature, so the updater must pick the
// offered item over the 1.0 one.
QByteArray feedOffering(const QUrl &archive, qint64 length, const QByteArray &signature,
                        const QByteArray &version = "2.0")
{
    return R"(<?xml version="1.0"?><rss version="2.0" xmlns:vono="urn:vono:update:1"><channel>)"
           "<item><vono:version>1.0</vono:version><enclosure url=\"https://old.invalid/1.0.tar.gz\" "
           "length=\"1\" vono:signature=\"" + QByteArray(64, 'x').toBase64() + "\"/></item>"
           "<item><vono:version>" + version + "</vono:version><enclosure url=\"" + archive.toEncoded()
           + "\" length=\"" + QByteArray::number(length) + "\" type=\"application/gzip\" vono:signature=\""
           + signature.toBase64() + "\"/></item></channel></rss>";
}

struct Fixture {
    Fixture()
    {
        // Builds the installed 1.0 tree; only-in-1.0 shows whether the install replaces the whole
        // tree or merely overlays it.
        writeFile(prefix + QStringLiteral("/bin/app"), appScript("1.0"), true);
        writeFile(prefix + QStringLiteral("/share/only-in-1.0"), "old");
        writeFile(prefix + u'/' + FolderMarker, "");
        writeFile(v2Tree + QStringLiteral("/bin/app"), appScript("2.0"), true);
        writeFile(v2Tree + QStringLiteral("/share/only-in-2.0"), "new");
        writeFile(v2Tree + u'/' + FolderMarker, "");
        // Serves whatever `files` holds for the requested path at the moment of the request, with
        // a 404 otherwise; tests change `files` between cycles to change what is offered.
        server.setHandler([this](const LocalHttpServer::Request &request) -> std::optional<LocalHttpServer::Reply> {
            const auto it = files.constFind(request.path);
            if (it == files.constEnd())
                return LocalHttpServer::Reply{404, {}, {}};
            return LocalHttpServer::Reply{200, {{"Content-Type", "application/octet-stream"}}, *it};
        });
        // Plays the running application: the relaunch waits until it has gone.
        standIn.start(QStringLiteral("cat"), {});
        standIn.waitForStarted();
    }
    ~Fixture()
    {
        if (standIn.state() != QProcess::NotRunning) {
            standIn.kill();
            standIn.waitForFinished();
        }
    }

    // Serves `archive` signed by `signer` for `signedVersion` at /app-2.0.tar.gz, and the feed
    // offering it as `feedVersion` at /feed.xml.
    void offer(const QByteArray &archive, const SigningKey &signer, const QByteArray &feedVersion = "2.0",
               std::optional<QByteArray> signedVersion = std::nullopt)
    {
        // The signed message binds the tag, a version and the SHA-256 of the archive; passing
        // signedVersion "1.5" with feedVersion "2.0" yields a valid signature that does not match
        // the offered version.
        const QByteArray message = updateSignedMessage(SignatureTag, QString::fromUtf8(signedVersion.value_or(feedVersion)),
                                                       QCryptographicHash::hash(archive, QCryptographicHash::Sha256));
        // Inserting replaces any archive and feed served before.
        files.insert(QStringLiteral("/app-2.0.tar.gz"), archive);
        files.insert(QStringLiteral("/feed.xml"),
                     feedOffering(server.url(QStringLiteral("/app-2.0.tar.gz")), archive.size(),
                                  signer.sign(message), feedVersion));
    }

    // With `ownQuit`, the updater ends this process's event loop as it ends the application's;
    // otherwise the stand-in ends in its place.
    std::unique_ptr<AppcastUpdater> makeUpdater(const QString &publicKey, std::optional<QUrl> feedUrl = std::nullopt,
                                                bool ownQuit = false)
    {
        AppcastUpdaterConfig config;
        config.feedUrl = feedUrl.value_or(server.url(QStringLiteral("/feed.xml")));
        config.publicKey = publicKey;
        config.currentVersion = QStringLiteral("1.0");
        config.feedNamespace = FeedNamespace;
        config.signatureTag = SignatureTag;
        config.installPrefix = prefix;
        config.executable = QStringLiteral("bin/app");
        config.folderMarker = FolderMarker;
        // The output path comes first because appScript writes to the file named by its first
        // argument.
        config.relaunchArguments = {output, QStringLiteral("--relaunched")};
        auto updater = std::make_unique<AppcastUpdater>(
            config, clock, driver,
            [this](const QString &executable, const QStringList &arguments) {
                return relaunchAfterExit(executable, arguments, standIn.processId());
            },
            ownQuit ? AppcastUpdater::Quit{} : [this] {
                // Counts quit requests; `cat` exits at end of input, and that exit lets the
                // waiting relaunch go on.
                ++quits;
                standIn.closeWriteChannel(); // the stand-in ends, as the application would
            });
        // The updater is started here, before any test calls checkForUpdates.
        updater->start();
        return updater;
    }

    // Runs one user-initiated cycle to its end and returns its error.
    std::optional<Error> check(AppcastUpdater &updater)
    {
        // The spy is attached before the cycle starts, so its finishing signal cannot be missed.
        QSignalSpy finished(&updater, &Updater::updateCycleFinished);
        updater.checkForUpdates();
        EXPECT_FALSE(updater.canCheckForUpdates()) << "no second check while one runs";
        EXPECT_TRUE(test_wait::waitUntil([&] { return finished.count() > 0; }));
        EXPECT_EQ(finished.count(), 1);
        EXPECT_TRUE(updater.canCheckForUpdates());
        // The signal's first argument is the cycle's optional error, empty when the cycle
        // succeeded; with no emission this also returns no error.
        return finished.isEmpty() ? std::nullopt
                                  : finished.first().first().value<std::optional<Error>>();
    }

    int requestsFor(const QString &path) const
    {
        int count = 0;
        for (const auto &request : server.requests())
            count += request.path == path;
        return count;
    }

    QStringList leftoversBesidePrefix() const
    {
        // A successful or refused install leaves only "app" in root; Hidden makes dotted staging
        // or backup entries count as leftovers too.
        return QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Declared before prefix, v2Tree and output, whose initialisers call them; members are
    // initialised in declaration order.
    QTemporaryDir root;
    QTemporaryDir scratch;
    QString prefix = root.filePath(QStringLiteral("app"));
    QString v2Tree = scratch.filePath(QStringLiteral("tree-2.0"));
    QString output = scratch.filePath(QStringLiteral("started"));
    LocalHttpServer server;
    QHash<QString, QByteArray> files;
    FakeClock clock;
    ScriptedUpdateUserDriver driver;
    QProcess standIn;
    int quits = 0;
};

} // namespace

TEST(AppcastUpdater, InstallsASignedUpdateAndStartsTheNewVersion)
{
    Fixture f;
    SigningKey key;
    f.offer(makeArchive(f.v2Tree, f.scratch.filePath(QStringLiteral("2.0.tar.gz"))), key);
    auto updater = f.makeUpdater(key.publicKeyBase64());

    const auto error = f.check(*updater);
    EXPECT_FALSE(error) << error->description.toStdString();
    // The driver records each step it is shown: the check, the offer of 2.0, download progress,
    // installing, and a dismiss after both the check and the install.
    EXPECT_EQ(f.driver.shown(), (QStringList{QStringLiteral("checking"), QStringLiteral("dismiss"),
                                             QStringLiteral("ask 2.0"), QStringLiteral("progress"),
                                             QStringLiteral("installing"), QStringLiteral("dismiss")}));
    EXPECT_EQ(f.quits, 1);

    // The installed tree is the new one, whole, and nothing is left beside it.
    EXPECT_EQ(readFile(f.prefix + QStringLiteral("/bin/app")), appScript("2.0"));
    EXPECT_TRUE(QFile::exists(f.prefix + QStringLiteral("/share/only-in-2.0")));
    EXPECT_FALSE(QFile::exists(f.prefix + QStringLiteral("/share/only-in-1.0")));
    // Only the prefix folder itself remains in root; no staging copy or old tree stays beside it.
    EXPECT_EQ(f.leftoversBesidePrefix(), QStringList{QStringLiteral("app")});

    // The new version starts once the old process has gone.
    ASSERT_TRUE(test_wait::waitUntil([&] { return !readFile(f.output).isEmpty(); }));
    EXPECT_EQ(readFile(f.output), QByteArray("2.0 ") + f.output.toUtf8() + " --relaunched\n");
}

// A window that must stay open until its task is done (a first run's guide) refuses to close: an
// installed update still ends the application, and the new version starts.
TEST(AppcastUpdater, AnInstalledUpdateEndsTheApplicationThoughAWindowRefusesToClose)
{
    class StayingWindow : public QWidget {
        // Ignoring every close event keeps this window open whatever the application asks of it.
        void closeEvent(QCloseEvent *event) override { event->ignore(); }
    } window;
    window.show();
    Fixture f;
    SigningKey key;
    f.offer(makeArchive(f.v2Tree, f.scratch.filePath(QStringLiteral("2.0.tar.gz"))), key);
    // The third argument makes the updater use its own quit, so it must end the QApplication::exec
    // below.
    auto updater = f.makeUpdater(key.publicKeyBase64(), std::nullopt, true);
    // A zero-delay timer starts the cycle only once exec() runs the event loop, so the quit it
    // ends with happens inside that loop.
    QTimer::singleShot(0, updater.get(), [&updater] { updater->checkForUpdates(); });
    // Only a bound for an application that did not end, which a passing run never reaches.
    QTimer deadline;
    deadline.setSingleShot(true);
    // Exit code 1 tells an expired deadline apart from the updater's quit, which exec must return
    // as 0.
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    deadline.start(test_wait::WaitMs);
    EXPECT_EQ(QApplication::exec(), 0) << "the application kept running after the install";
    // The application ended while the refusing window was still shown.
    EXPECT_TRUE(window.isVisible());

    // The stand-in for this process ends; the relaunch it waited for starts the new version.
    f.standIn.closeWriteChannel();
    ASSERT_TRUE(test_wait::waitUntil([&] { return !readFile(f.output).isEmpty(); }));
    EXPECT_EQ(readFile(f.output), QByteArray("2.0 ") + f.output.toUtf8() + " --relaunched\n");
}

TEST(AppcastUpdater, RefusesAnArchiveThatIsNotSignedOrLeadsOutsideAndKeepsTheInstalledTree)
{
    SigningKey key;
    SigningKey otherKey;
    struct Case { const char *what; int code; };
    const Case cases[] = {
        {"tampered archive", update_error::SignatureInvalid},
        {"signed with another key", update_error::SignatureInvalid},
        {"entry leading out of the folder", update_error::InvalidArchive},
        {"no executable in it", update_error::InvalidArchive},
        // The program alone: installed, it would no longer count as an install folder, and
        // updates would switch themselves off from then on.
        {"no folder marker in it", update_error::InvalidArchive},
        // Each link stays inside on its own; followed whole, the second leads to the parent.
        {"chain of links leading out", update_error::InvalidArchive},
        // A properly signed 1.5 offered as 2.0: the signature covers the version too.
        {"version other than the signed one", update_error::SignatureInvalid},
    };
    // Each case builds a fresh fixture, with its own installed tree and server, so nothing a
    // refused install touched carries over.
    for (const Case &c : cases) {
        Fixture f;
        const QString archivePath = f.scratch.filePath(QStringLiteral("2.0.tar.gz"));
        const QString what = QString::fromLatin1(c.what);
        if (what == QLatin1String("tampered archive")) {
            QByteArray archive = makeArchive(f.v2Tree, archivePath);
            f.offer(archive, key);
            // Flips one bit after the archive was signed, so its SHA-256 no longer matches the
            // signed message.
            archive[archive.size() / 2] = char(archive[archive.size() / 2] ^ 0x01);
            // Replaces only the served archive; the feed still carries the signature of the
            // unchanged bytes.
            f.files.insert(QStringLiteral("/app-2.0.tar.gz"), archive);
        } else if (what == QLatin1String("signed with another key")) {
            f.offer(makeArchive(f.v2Tree, archivePath), otherKey);
        } else if (what == QLatin1String("entry leading out of the folder")) {
            // Properly signed: only the entry check stands in its way.
            f.offer(makeArchive(f.v2Tree, archivePath,
                                {QStringLiteral("--transform=s,^share/only-in-2.0,../escaped,")},
                                {QStringLiteral("bin/app"), QStringLiteral("share/only-in-2.0")}),
                    key);
        } else if (what == QLatin1String("chain of links leading out")) {
            ASSERT_EQ(::symlink(".", qPrintable(f.v2Tree + QStringLiteral("/here"))), 0);
            // From share, "../here" reaches the tree root through here pointing to ".", and the
            // final ".." then climbs to the tree's parent, outside the install folder.
            ASSERT_EQ(::symlink("../here/..", qPrintable(f.v2Tree + QStringLiteral("/share/up"))), 0);
            f.offer(makeArchive(f.v2Tree, archivePath), key);
        } else if (what == QLatin1String("no folder marker in it")) {
            // Only bin and share are archived, so the folder marker is left out.
            f.offer(makeArchive(f.v2Tree, archivePath, {}, {QStringLiteral("bin"), QStringLiteral("share")}), key);
        } else if (what == QLatin1String("version other than the signed one")) {
            f.offer(makeArchive(f.v2Tree, archivePath), key, "2.0", "1.5");
        } else {
            // The remaining case, no executable: only share is archived, so bin/app is missing.
            f.offer(makeArchive(f.v2Tree, archivePath, {}, {QStringLiteral("share")}), key);
        }
        auto updater = f.makeUpdater(key.publicKeyBase64());

        const auto error = f.check(*updater);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->domain, QString::fromLatin1(UpdateErrorDomain)) << c.what;
        EXPECT_EQ(error->code, c.code) << c.what;
        EXPECT_EQ(f.driver.shown().last(), QStringLiteral("error ") + error->description) << c.what;
        EXPECT_EQ(f.quits, 0) << c.what;
        EXPECT_EQ(readFile(f.prefix + QStringLiteral("/bin/app")), appScript("1.0")) << c.what;
        EXPECT_TRUE(QFile::exists(f.prefix + QStringLiteral("/share/only-in-1.0"))) << c.what;
        EXPECT_EQ(f.leftoversBesidePrefix(), QStringList{QStringLiteral("app")}) << c.what;
        // An entry named "../escaped" extracted under prefix would land at root/escaped, beside
        // app.
        EXPECT_FALSE(QFile::exists(f.root.filePath(QStringLiteral("escaped")))) << c.what;
    }
}

TEST(AppcastUpdater, OffersNothingThatIsNotNewerOrNotFromAnHttpsAddress)
{
    SigningKey key;
    struct Case {
        const char *what;
        QByteArray feedVersion;
        std::optional<QUrl> feedUrl; // none: the local server's
        std::optional<QByteArray> archiveUrl; // none: the local server's
        int code;
    };
    const Case cases[] = {
        {"the running version", "1.0", {}, {}, update_error::NoUpdateAvailable},
        {"an older version", "0.9.9", {}, {}, update_error::NoUpdateAvailable},
        {"a feed over plain http", "2.0", QUrl(QStringLiteral("http://updates.example.test/feed.xml")), {},
         update_error::InvalidConfiguration},
        {"an archive over plain http", "2.0", {}, QByteArray("http://updates.example.test/app-2.0.tar.gz"),
         update_error::InvalidFeed},
    };
    for (const Case &c : cases) {
        Fixture f;
        const QByteArray archive = makeArchive(f.v2Tree, f.scratch.filePath(QStringLiteral("2.0.tar.gz")));
        f.offer(archive, key, c.feedVersion);
        // Re-serves the feed with a plain-http archive address, signed for 2.0 over the same
        // archive bytes, so the address is the only thing wrong.
        if (c.archiveUrl)
            f.files.insert(QStringLiteral("/feed.xml"),
                           feedOffering(QUrl(QString::fromLatin1(*c.archiveUrl)), archive.size(),
                                        key.sign(updateSignedMessage(SignatureTag, QStringLiteral("2.0"),
                                                                     QCryptographicHash::hash(archive, QCryptographicHash::Sha256)))));
        auto updater = f.makeUpdater(key.publicKeyBase64(), c.feedUrl);
        // A refused feed address ends the cycle before anything is fetched, at once.
        QSignalSpy finished(updater.get(), &Updater::updateCycleFinished);
        // With a replaced feed address the comma operator calls checkForUpdates and then reads the
        // spy straight away; check() cannot be used because it expects the cycle still to be
        // running after the call.
        const auto error = c.feedUrl ? (updater->checkForUpdates(), finished.size() == 1
                                                                       ? finished.first().first().value<std::optional<Error>>()
                                                                       : std::nullopt)
                                     : f.check(*updater);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->domain, QString::fromLatin1(UpdateErrorDomain)) << c.what;
        EXPECT_EQ(error->code, c.code) << c.what << ": " << qPrintable(error->description);
        EXPECT_EQ(f.requestsFor(QStringLiteral("/app-2.0.tar.gz")), 0) << c.what;
        // The feed is fetched once, except when a refused feed address takes the place of the
        // local server's.
        EXPECT_EQ(f.requestsFor(QStringLiteral("/feed.xml")), c.feedUrl ? 0 : 1) << c.what;
        EXPECT_EQ(readFile(f.prefix + QStringLiteral("/bin/app")), appScript("1.0")) << c.what;
    }
}

TEST(AppcastUpdater, LaterAndUpToDateEndTheCycleWithTheUpdatersOwnErrors)
{
    Fixture f;
    SigningKey key;
    f.offer(makeArchive(f.v2Tree, f.scratch.filePath(QStringLiteral("2.0.tar.gz"))), key);
    auto updater = f.makeUpdater(key.publicKeyBase64());

    // Answering "later" to the offer ends the cycle as cancelled before the archive is requested.
    f.driver.setAnswer(UpdateUserDriver::Choice::later);
    auto error = f.check(*updater);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, update_error::Cancelled);
    EXPECT_EQ(f.requestsFor(QStringLiteral("/app-2.0.tar.gz")), 0) << "nothing downloaded";

    // The feed now offers nothing newer.
    f.files.insert(QStringLiteral("/feed.xml"),
                   R"(<rss version="2.0" xmlns:vono="urn:vono:update:1"><channel/></rss>)");
    error = f.check(*updater);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QString::fromLatin1(UpdateErrorDomain));
    EXPECT_EQ(error->code, update_error::NoUpdateAvailable);
    EXPECT_EQ(f.driver.shown().last(), QStringLiteral("up to date 1.0"));
    EXPECT_EQ(readFile(f.prefix + QStringLiteral("/bin/app")), appScript("1.0"));
}

TEST(AppcastUpdater, ChecksOnItsOwnEveryDayAndStaysSilentWhenUpToDate)
{
    Fixture f;
    f.files.insert(QStringLiteral("/feed.xml"),
                   R"(<rss version="2.0" xmlns:vono="urn:vono:update:1"><channel/></rss>)");
    SigningKey key;
    auto updater = f.makeUpdater(key.publicKeyBase64());
    QSignalSpy finished(updater.get(), &Updater::updateCycleFinished);

    for (int day = 1; day <= 2; ++day) {
        // The fake clock is moved 1 minute before the first check and 24 hours before the second,
        // and each move must lead to exactly one more cycle and one more feed request.
        f.clock.advance(day == 1 ? Clock::Duration(1min) : Clock::Duration(24h));
        ASSERT_TRUE(test_wait::waitUntil([&] { return finished.count() == day; })) << day;
        EXPECT_EQ(f.requestsFor(QStringLiteral("/feed.xml")), day);
    }
    EXPECT_TRUE(f.driver.shown().isEmpty()) << "a scheduled check that finds nothing shows nothing";

    // A failing feed server is reported through the cycle's error, not a window.
    f.files.clear();
    f.clock.advance(24h);
    ASSERT_TRUE(test_wait::waitUntil([&] { return finished.count() == 3; }));
    const auto error = finished.last().first().value<std::optional<Error>>();
    ASSERT_TRUE(error);
    // The cycle's own error reports the failed fetch, while the driver still shows nothing.
    EXPECT_EQ(error->code, update_error::DownloadFailed);
    EXPECT_TRUE(f.driver.shown().isEmpty());
}
