/*
 * Funnels product-usage events through one process-wide State. track() fixes the event's prefix,
 * lays the caller's properties over the baseline ones, turns every value into something JSON can
 * carry, hands the result to the analytics client when a project key is configured, and POSTs a
 * fixed set of events to the identity service as well. The identity context (an account id and an
 * app-session token) is set by configureAuthContext() or identify() and cleared by reset(). It
 * decides each event's distinct id and auth_state. Calls that need the client or the defaults
 * return early while those are null, and opt-out is read from the defaults on every call.
 */
#include "Vono_Host/App/Analytics.h"

#include "Platform/Analytics/BatchingAnalyticsClient.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Net/Net.h"
#include "Vono_Host/App/Constants.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <cmath>

namespace vono {

namespace {

// This host's own names on the analytics and identity services. The design came from another
// desktop platform; the services must see the platform the host really runs on.
const QString AppSlug = QStringLiteral("vono");
const QString AppComponent = QStringLiteral("linux_host");
const QString PlatformName = QStringLiteral("linux");
const QString OsName = QStringLiteral("Linux");
const QString LibraryName = QStringLiteral("vono-linux-host");
// Installed from the maker's own download and updated by the host itself.
const QString InstallChannel = QStringLiteral("direct");

// The defaults key for the opt-out flag, read afresh on every call rather than cached.
const QString OptOutKey = QStringLiteral("analyticsOptOut");
// The defaults key that keeps the anonymous device id across launches. A stored value without
// DevicePrefix is replaced by a new one.
const QString DistinctIDKey = QStringLiteral("vono.host.analyticsDistinctID");
const QString EventPrefix = QStringLiteral("vono_");
// configureAuthContext() drops ids and tokens that lack these prefixes. identify() treats an id as
// an account only when it starts with AccountPrefix after being trimmed and lowercased.
const QString AccountPrefix = QStringLiteral("ha_");
const QString TokenPrefix = QStringLiteral("hqs_");
const QString DevicePrefix = QStringLiteral("dev_");
const QString MirrorPath = QStringLiteral("/api/app-events");

// resetForTesting() replaces this whole struct, so dependencies and identity context are lost
// together.
struct State {
    Analytics::Dependencies dependencies;
    std::optional<QString> harbentAccountID;
    std::optional<QString> appSessionToken;
};

State &state()
{
    static State s;
    return s;
}

// Not part of State: a reset for a test must not lose count of requests still out.
int &mirrorsInFlight()
{
    // Goes up when a mirror request starts and down when its send completes; mirroring() is true
    // whenever it is above zero.
    static int count = 0;
    return count;
}

QCoro::Task<> deliverMirrored(platform::NetSession &net, platform::HttpRequest request)
{
    ++mirrorsInFlight();
    // The count stays raised for as long as this await is pending, so mirroring() covers the whole
    // request.
    co_await net.send(std::move(request));
    --mirrorsInFlight();
}

const QSet<QString> &mirroredEvents()
{
    // Bare names, without EventPrefix: they are matched against the bare name that track()
    // derives.
    static const QSet<QString> events{
        QStringLiteral("app_relaunched"),         QStringLiteral("onboarding_started"),
        QStringLiteral("onboarding_page_viewed"), QStringLiteral("onboarding_completed"),
        QStringLiteral("auth_started"),           QStringLiteral("auth_completed"),
        QStringLiteral("auth_failed"),            QStringLiteral("update_installed"),
        QStringLiteral("settings_viewed"),
    };
    return events;
}

bool optedOut()
{
    const auto *defaults = state().dependencies.defaults;
    // Without defaults this reports not opted out; track() and setOptedOut() check for missing
    // defaults themselves first.
    return defaults && defaults->boolean(OptOutKey);
}

// The client is called only with a real key; a build without one never made a client anyway.
platform::AnalyticsClient *clientForKey()
{
    const auto &d = state().dependencies;
    // A null client pointer with a valid key also yields null, so callers need only this one
    // check.
    return Analytics::isProjectKeyConfigured(d.projectKey) ? d.client : nullptr;
}

platform::AnalyticsConfiguration clientConfiguration()
{
    const auto &d = state().dependencies;
    // Rebuilt from the current dependencies on each call, so setup() after configure() picks up a
    // new key or origin.
    return {d.projectKey, d.ingestionOrigin, /*captureApplicationLifecycleEvents*/ true};
}

QString distinctID()
{
    const auto &account = state().harbentAccountID;
    // An account id, once known, takes the place of the device id. Reaching the fallback may
    // create and store a new device id.
    return account ? *account : Analytics::deviceDistinctID();
}

// How a value describes itself in text. QVariant's own text where it has one (numbers of other
// kinds, byte arrays, dates without time); otherwise its debug form without the QVariant wrapper.
QString describe(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("null");
    // Example: the integer 42 becomes "42". An empty text is discarded here (except for byte
    // arrays, which keep it) and the value falls through to its debug form.
    if (value.canConvert<QString>()) {
        const QString text = value.toString();
        if (!text.isEmpty() || value.typeId() == QMetaType::QByteArray)
            return text;
    }
    QString text;
    QDebug(&text).nospace().noquote() << value;
    // Example: a debug form of "QVariant(Foo, x)" yields "x". Text that does not start with this
    // exact wrapper is returned whole.
    const QString wrapper = QStringLiteral("QVariant(%1, ").arg(QString::fromLatin1(value.typeName()));
    if (text.startsWith(wrapper) && text.endsWith(u')'))
        return text.mid(wrapper.size(), text.size() - wrapper.size() - 1);
    return text;
}

bool isStringKeyedMap(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantHash;
}

QVariantMap sanitizeMap(const QVariant &value)
{
    // A hash and a map both come out as a QVariantMap, which is ordered by key. Each value is
    // sanitized in turn, so nesting is handled to any depth.
    QVariantMap out;
    if (value.typeId() == QMetaType::QVariantHash) {
        const QVariantHash hash = value.toHash();
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            out.insert(it.key(), Analytics::sanitizeForJSON(it.value()));
        return out;
    }
    const QVariantMap map = value.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out.insert(it.key(), Analytics::sanitizeForJSON(it.value()));
    return out;
}

// An array of strings, of integers, of doubles or of Booleans passes as it is.
bool isPlainArray(const QVariantList &list)
{
    // std::all_of is true on an empty range, so an empty list counts as plain and passes
    // unchanged. Int and LongLong may be mixed within one integer array.
    const auto all = [&list](auto matches) { return std::all_of(list.cbegin(), list.cend(), matches); };
    return all([](const QVariant &v) { return v.typeId() == QMetaType::QString; })
           || all([](const QVariant &v) {
                  return v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong;
              })
           || all([](const QVariant &v) { return v.typeId() == QMetaType::Double; })
           || all([](const QVariant &v) { return v.typeId() == QMetaType::Bool; });
}

QVariant sanitizeList(const QVariantList &list)
{
    // A uniform array needs no rewriting and is returned as it came.
    if (isPlainArray(list))
        return list;
    QVariantList out;
    out.reserve(list.size());
    for (const QVariant &element : list)
        out.append(isStringKeyedMap(element) ? QVariant(sanitizeMap(element)) : QVariant(describe(element)));
    return out;
}

// JSON has no NaN nor infinity: a body holding one is not valid.
bool allNumbersFinite(const QVariant &value)
{
    // Checks values after sanitizing, by which point floats are doubles and hashes are maps. A NaN
    // can reach here inside a plain array of doubles, which is passed through untouched.
    switch (value.typeId()) {
    case QMetaType::Double:
        return std::isfinite(value.toDouble());
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        return std::all_of(list.cbegin(), list.cend(), allNumbersFinite);
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        return std::all_of(map.cbegin(), map.cend(), allNumbersFinite);
    }
    default:
        return true;
    }
}

void mirrorToIdentity(const QString &bareName, const QVariantMap &properties)
{
    // Events not in the set return here before any other work is done.
    if (!mirroredEvents().contains(bareName))
        return;
    const auto &d = state().dependencies;
    // A missing session, or an invalid or empty origin, turns mirroring off without any report.
    if (!d.net || !d.identityOrigin.isValid() || d.identityOrigin.isEmpty())
        return;
    const std::optional<QString> token = state().appSessionToken;
    // The whole mirror is dropped rather than sent with a body that is not valid JSON. The client
    // capture in track() has already happened by this point.
    if (!allNumbersFinite(properties))
        return;
    const QJsonObject body{
        {QStringLiteral("event"), bareName},
        {QStringLiteral("app_slug"), AppSlug},
        {QStringLiteral("platform"), PlatformName},
        {QStringLiteral("version"), Constants::version()},
        {QStringLiteral("app_version"), Constants::version()},
        {QStringLiteral("install_channel"), InstallChannel},
        {QStringLiteral("distinct_id"), distinctID()},
        {QStringLiteral("properties"), QJsonObject::fromVariantMap(properties)},
    };

    QUrl address = d.identityOrigin;
    // setPath replaces any path the origin carried, so the request always goes to MirrorPath on
    // that host.
    address.setPath(MirrorPath);
    platform::HttpRequest request{address, "POST"};
    request.timeout = std::chrono::seconds(60);
    request.cachePolicy = platform::CachePolicy::ReloadIgnoringLocalCacheData;
    request.setHeader("Accept", "application/json");
    request.setHeader("Content-Type", "application/json");
    // An empty or absent token sends the event without either header. A token sends the same value
    // in both headers.
    if (token && !token->isEmpty()) {
        request.setHeader("Authorization", "Bearer " + token->toUtf8());
        request.setHeader("X-Harbent-App-Session", token->toUtf8());
    }
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // Fire and forget: the request runs on its own and its outcome is of no interest. The
    // session completes it even when it goes first (as cancelled).
    deliverMirrored(*d.net, std::move(request));
}

} // namespace

bool Analytics::mirroring() { return mirrorsInFlight() > 0; }

// Only the dependencies are replaced: an identity context set earlier survives a new configure().
void Analytics::configure(Dependencies dependencies) { state().dependencies = std::move(dependencies); }

// Leaves mirrorsInFlight() alone, so requests started before the reset are still counted.
void Analytics::resetForTesting() { state() = State{}; }

bool Analytics::isProjectKeyConfigured(const QString &projectKey)
{
    return !projectKey.isEmpty() && !projectKey.startsWith(QStringLiteral("REPLACE_"));
}

std::unique_ptr<platform::AnalyticsClient>
Analytics::createClient(const QString &projectKey, platform::NetSession &net, platform::Clock &clock,
                        const platform::Logger *logger)
{
    if (!isProjectKeyConfigured(projectKey))
        return nullptr;
    // Takes no configuration here; the key reaches the client later, through setup() and
    // clientConfiguration().
    return std::make_unique<platform::BatchingAnalyticsClient>(net, clock, logger);
}

void Analytics::setup()
{
    auto *client = clientForKey();
    // Opted out means the client is never set up. setOptedOut(false) performs the setup later.
    if (!client || optedOut())
        return;
    client->setup(clientConfiguration());
}

void Analytics::track(const QString &name, const QVariantMap &properties)
{
    if (!state().dependencies.defaults || optedOut())
        return;
    // Example: "launch" is captured as EventPrefix + "launch" and mirrored as "launch". A name
    // starting with '$' is captured unchanged and is never in the mirrored set.
    const QString bareName = name.startsWith(EventPrefix) ? name.mid(EventPrefix.size()) : name;
    const QString clientName =
        name.startsWith(u'$') || name.startsWith(EventPrefix) ? name : EventPrefix + name;
    // The mirror receives the same merged map, so its "properties" repeat the baseline keys as
    // well as the body's own fields.
    const QVariantMap merged = baselineProperties(properties);
    if (auto *client = clientForKey())
        client->capture(clientName, merged);
    mirrorToIdentity(bareName, merged);
}

void Analytics::identify(const QString &id, const QVariantMap &properties)
{
    if (!state().dependencies.defaults)
        return;
    const QString trimmed = id.trimmed().toLower();
    if (trimmed.isEmpty())
        return;
    const bool isAccount = trimmed.startsWith(AccountPrefix);
    // Stored before the client and opt-out checks, so later events carry the account even when
    // nothing is sent to the client.
    if (isAccount)
        state().harbentAccountID = trimmed;
    auto *client = clientForKey();
    if (!client || optedOut())
        return;
    QVariantMap userProperties = properties;
    if (isAccount) {
        userProperties.insert(QStringLiteral("harbent_account_id"), trimmed);
        // Sends the device id alongside the account, so the client can tie earlier anonymous
        // events to this account.
        userProperties.insert(QStringLiteral("$anon_distinct_id"), deviceDistinctID());
    }
    for (auto it = userProperties.begin(); it != userProperties.end(); ++it)
        it.value() = sanitizeForJSON(it.value());
    client->identify(trimmed, userProperties);
}

void Analytics::configureAuthContext(const std::optional<QString> &harbentAccountID,
                                     const std::optional<QString> &appSessionToken)
{
    auto &s = state();
    // Prefixes are matched case-sensitively here, with no trimming or lowercasing as identify()
    // does; a value that does not match clears the field.
    s.harbentAccountID = harbentAccountID && harbentAccountID->startsWith(AccountPrefix)
                             ? harbentAccountID
                             : std::nullopt;
    s.appSessionToken = appSessionToken && appSessionToken->startsWith(TokenPrefix)
                            ? appSessionToken
                            : std::nullopt;
}

void Analytics::reset()
{
    // The identity context is cleared even when no client exists, so later events fall back to the
    // device id and "anonymous".
    state().harbentAccountID.reset();
    state().appSessionToken.reset();
    if (auto *client = clientForKey())
        client->reset();
}

void Analytics::setOptedOut(bool optedOutNow)
{
    auto *defaults = state().dependencies.defaults;
    if (!defaults)
        return;
    // Stored before the client check, so a build without a key still remembers the choice for
    // later launches.
    defaults->setBool(OptOutKey, optedOutNow);
    auto *client = clientForKey();
    if (!client)
        return;
    // Opting out resets the client first, then stops it. Opting back in sets it up again with the
    // current configuration.
    if (optedOutNow) {
        client->reset();
        client->stop();
    } else
        client->setup(clientConfiguration());
}

QString Analytics::deviceDistinctID()
{
    auto *defaults = state().dependencies.defaults;
    if (!defaults)
        return {};
    // Only a stored value carrying DevicePrefix is trusted. Anything else is replaced and
    // overwritten.
    if (const auto stored = defaults->string(DistinctIDKey); stored && stored->startsWith(DevicePrefix))
        return *stored;
    // A random UUID, lowercased and without braces, after DevicePrefix.
    const QString fresh = DevicePrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    defaults->setString(DistinctIDKey, fresh);
    return fresh;
}

QVariantMap Analytics::baselineProperties(const QVariantMap &merging)
{
    const auto &account = state().harbentAccountID;
    const QString version = Constants::version();
    QVariantMap properties{
        {QStringLiteral("app_slug"), AppSlug},
        {QStringLiteral("app_component"), AppComponent},
        {QStringLiteral("platform"), PlatformName},
        {QStringLiteral("version"), version},
        {QStringLiteral("app_version"), version},
        {QStringLiteral("build"), Constants::build()},
        {QStringLiteral("install_channel"), InstallChannel},
        {QStringLiteral("distinct_id"), distinctID()},
        {QStringLiteral("$os"), OsName},
        {QStringLiteral("$app_version"), version},
        {QStringLiteral("$lib"), LibraryName},
        {QStringLiteral("$lib_version"), version},
    };
    if (account)
        properties.insert(QStringLiteral("harbent_account_id"), *account);
    properties.insert(QStringLiteral("auth_state"),
                      account ? QStringLiteral("authenticated") : QStringLiteral("anonymous"));
    // Caller keys override baseline keys of the same name, distinct_id and auth_state included.
    for (auto it = merging.cbegin(); it != merging.cend(); ++it)
        properties.insert(it.key(), it.value());
    // Sanitizing after the merge covers both baseline and caller values in a single pass.
    for (auto it = properties.begin(); it != properties.end(); ++it)
        it.value() = sanitizeForJSON(it.value());
    return properties;
}

QVariant Analytics::sanitizeForJSON(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QStringList:
        return value;
    case QMetaType::Float:
        // Widened to double, which allFiniteNumbers() then checks and JSON carries.
        return QVariant(double(value.toFloat()));
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return sanitizeMap(value);
    case QMetaType::QVariantList:
        return sanitizeList(value.toList());
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(Qt::ISODate);
    case QMetaType::QUrl:
        return value.toUrl().toString(QUrl::FullyEncoded);
    default:
        break;
    }
    // Other sequences (QList<int>, QList<double>, ...) follow the list rules.
    if (value.canConvert<QVariantList>() && value.typeId() != QMetaType::QByteArray)
        return sanitizeList(value.value<QVariantList>());
    return describe(value);
}

} // namespace vono
