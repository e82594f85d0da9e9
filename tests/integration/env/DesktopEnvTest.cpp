// Inside desktop-env --display dual --keyring: two monitors side by side, a home and XDG
// folders of this run only, and a Secret Service that stores without asking anyone.
#include <QDir>
#include <QProcess>
#include <QGuiApplication>
#include <QScreen>

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Formats a rectangle as X geometry, e.g. "1920x1080+1920+0" for the screen that starts at x =
// 1920.
std::string describe(const QRect &rect)
{
    return QStringLiteral("%1x%2+%3+%4")
        .arg(rect.width())
        .arg(rect.height())
        .arg(rect.x())
        .arg(rect.y())
        .toStdString();
}

TEST(DesktopEnvDual, TwoMonitorsSideBySide)
{
    // "xcb" means Qt reached an X server rather than another platform plugin.
    EXPECT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
    std::vector<std::string> geometries;
    const auto screens = QGuiApplication::screens();
    for (const QScreen *screen : screens)
        geometries.push_back(describe(screen->geometry()));
    // Sorted because screens() gives no fixed order, so only the set of geometries is compared.
    std::sort(geometries.begin(), geometries.end());
    EXPECT_EQ(geometries, (std::vector<std::string>{"1920x1080+0+0", "1920x1080+1920+0"}));
}

// Owned by us with exactly `mode`, as a folder.
void expectPrivateFolder(const QString &path, mode_t mode)
{
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path.toStdString();
    EXPECT_EQ(info.st_uid, getuid()) << path.toStdString();
    // The 07777 mask keeps the setuid, setgid and sticky bits as well, so a sticky 0700 folder
    // would fail.
    EXPECT_EQ(info.st_mode & 07777, mode) << path.toStdString();
}

TEST(DesktopEnvDual, HomeAndXdgFoldersAreFreshAndPrivate)
{
    const QString home = qEnvironmentVariable("HOME");
    ASSERT_FALSE(home.isEmpty());
    const passwd *account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    // HOME must not be the account's real home from the password database.
    EXPECT_NE(home, QString::fromLocal8Bit(account->pw_dir));

    // The run's folder is the parent of HOME.
    const QString root = QFileInfo(home).absolutePath();
    EXPECT_TRUE(QFileInfo(root).fileName().startsWith(QStringLiteral("desktop-env.")))
        << root.toStdString();
    expectPrivateFolder(root, 0700);
    expectPrivateFolder(qEnvironmentVariable("XDG_RUNTIME_DIR"), 0700);

    // System also lists sockets and fifos, so nothing at all may be present.
    const auto entries = QDir(home).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                              | QDir::NoDotAndDotDot);
    EXPECT_TRUE(entries.isEmpty()) << entries.join(u' ').toStdString();

    for (const char *name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_CACHE_HOME", "XDG_STATE_HOME", "TMPDIR"}) {
        const QString path = qEnvironmentVariable(name);
        // The trailing '/' stops a sibling such as "desktop-env.x2" from matching a root of
        // "desktop-env.x".
        EXPECT_TRUE(path.startsWith(root + u'/')) << name << "=" << path.toStdString();
        EXPECT_TRUE(QFileInfo(path).isDir()) << name;
    }
    // The bus address must name the run's runtime folder, not an outer session's bus.
    EXPECT_TRUE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")
                    .contains(qEnvironmentVariable("XDG_RUNTIME_DIR")));
    // Each of these would point at the outer desktop session.
    for (const char *leak : {"WAYLAND_DISPLAY", "SESSION_MANAGER",
                             "QT_QPA_PLATFORM", "AT_SPI_BUS_ADDRESS", "SSH_AUTH_SOCK"})
        EXPECT_FALSE(qEnvironmentVariableIsSet(leak)) << leak;
}

// The display admits only clients with this run's cookie, which sits in the run's own folder for
// this user alone: no other account on the machine can watch or type into it.
TEST(DesktopEnvDual, OnlyClientsWithTheRunsCookieGetOntoTheDisplay)
{
    const QString cookie = qEnvironmentVariable("XAUTHORITY");
    const QString root = QFileInfo(qEnvironmentVariable("HOME")).absolutePath();
    ASSERT_TRUE(cookie.startsWith(root + u'/')) << cookie.toStdString();
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(cookie).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, getuid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Succeeds only if xdpyinfo, with the given XAUTHORITY, exits normally with code 0 within 30
    // s.
    const auto connects = [](const QString &authority) {
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XAUTHORITY"), authority);
        client.setProcessEnvironment(environment);
        client.start(QStringLiteral("xdpyinfo"), {});
        return client.waitForFinished(30'000) && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
    };
    EXPECT_TRUE(connects(cookie));
    // /dev/null supplies no cookie at all.
    EXPECT_FALSE(connects(QStringLiteral("/dev/null"))) << "a client without the cookie got in";
}

const SecretSchema &testSchema()
{
    // Built once; value{} zeroes the unused attribute slots, which ends the attribute list.
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = "org.example.DesktopEnvTest";
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return schema;
}

TEST(DesktopEnvDual, SecretServiceStoresWithoutPrompting)
{
    GError *error = nullptr;
    // error is dereferenced only in the failure message, where the store has set it.
    ASSERT_TRUE(secret_password_store_sync(&testSchema(), SECRET_COLLECTION_DEFAULT, "env test",
                                           "s3cret", nullptr, &error, "key", "k", nullptr))
        << error->message;
    gchar *found = secret_password_lookup_sync(&testSchema(), nullptr, &error, "key", "k",
                                               nullptr);
    ASSERT_NE(found, nullptr) << (error ? error->message : "not found");
    EXPECT_STREQ(found, "s3cret");
    secret_password_free(found);
    // Clearing the item keeps later runs from finding this one's secret.
    EXPECT_TRUE(secret_password_clear_sync(&testSchema(), nullptr, &error, "key", "k", nullptr));
    g_clear_error(&error);
}

} // namespace
