#include "Platform/Keychain/SecretServiceKeychain.h"

#include "Platform/Core/Completion.h"
#include "Platform/Keychain/KeychainItemAttributes.h"

#include <libsecret/secret.h>

#include <QCoreApplication>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <string_view>
#include <tuple>
#include <vector>

namespace platform {

using namespace keychain_status;

namespace {

constexpr char kContentType[] = "application/octet-stream";

// Attribute names and accessibility values are stored with every item: changing them orphans
// what earlier versions wrote.
constexpr char kServiceAttribute[] = "service";
constexpr char kAccountAttribute[] = "account";
constexpr char kAccessGroupAttribute[] = "access-group";
constexpr char kAccessibilityAttribute[] = "accessibility";
constexpr char kDefaultAccessibility[] = "default";
constexpr char kAfterFirstUnlockThisDeviceOnly[] = "after-first-unlock-this-device-only";

const char *accessibilityValue(KeychainAccessibility accessibility)
{
    switch (accessibility) {
    case KeychainAccessibility::Default:
        return kDefaultAccessibility;
    case KeychainAccessibility::AfterFirstUnlockThisDeviceOnly:
        return kAfterFirstUnlockThisDeviceOnly;
    }
    return kDefaultAccessibility;
}

std::optional<KeychainAccessibility> accessibilityFromValue(const char *value)
{
    // An item stored without the attribute (by hand, with secret-tool) counts as Default.
    if (!value || std::strcmp(value, kDefaultAccessibility) == 0)
        return KeychainAccessibility::Default;
    if (std::strcmp(value, kAfterFirstUnlockThisDeviceOnly) == 0)
        return KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
    return std::nullopt;
}

// `name` must outlive the schema: libsecret keeps the pointer.
SecretSchema itemSchema(const QByteArray &name)
{
    SecretSchema value{};
    value.name = name.constData();
    value.flags = SECRET_SCHEMA_NONE;
    value.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    value.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    value.attributes[2] = {kAccessGroupAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    value.attributes[3] = {kAccessibilityAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return value;
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

class ErrorHolder {
public:
    ErrorHolder() = default;
    ErrorHolder(const ErrorHolder &) = delete;
    ErrorHolder &operator=(const ErrorHolder &) = delete;
    ~ErrorHolder()
    {
        if (m_error)
            g_error_free(m_error);
    }

    GError **out() { return &m_error; }
    const GError *get() const { return m_error; }
    explicit operator bool() const { return m_error != nullptr; }

private:
    GError *m_error = nullptr;
};

KeychainStatus statusForError(const GError *error)
{
    if (!error) // a failure libsecret did not explain
        return InternalError;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED:
            return InteractionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT: // deleted between our search and our change
            return ItemNotFound;
        case SECRET_ERROR_ALREADY_EXISTS:
            return DuplicateItem;
        case SECRET_ERROR_PROTOCOL:
            return Decode;
        default:
            return InternalError;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return NotAvailable;
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED:
            return AuthFailed;
        default:
            return InternalError;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_BROKEN_PIPE:
        case G_IO_ERROR_TIMED_OUT:
            return NotAvailable;
        case G_IO_ERROR_PERMISSION_DENIED:
            return AuthFailed;
        default:
            return InternalError;
        }
    }
    return InternalError;
}

// --- never prompt ---------------------------------------------------------------------------

// libsecret answers a prompt from the service (unlock a collection, confirm a deletion) by
// showing it and waiting for a person. Keychain calls run unattended, so this SecretService
// dismisses every prompt at once and fails the call as if the item were locked.
constexpr char kPromptRefused[] = "the Secret Service wants to prompt; keychain calls never do";

void dismissPrompt(SecretPrompt *prompt)
{
    // Fire and forget: the session flushes the connection when the call ends.
    g_dbus_proxy_call(reinterpret_cast<GDBusProxy *>(prompt), "Dismiss", nullptr,
                      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

GVariant *refusePromptSync(SecretService *, SecretPrompt *prompt, GCancellable *,
                           const GVariantType *, GError **error)
{
    dismissPrompt(prompt);
    g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kPromptRefused);
    return nullptr;
}

void refusePromptAsync(SecretService *self, SecretPrompt *prompt, const GVariantType *,
                       GCancellable *cancellable, GAsyncReadyCallback callback, gpointer userData)
{
    dismissPrompt(prompt);
    GTask *task = g_task_new(self, cancellable, callback, userData);
    g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", kPromptRefused);
    g_object_unref(task);
}

GVariant *refusePromptFinish(SecretService *, GAsyncResult *result, GError **error)
{
    return static_cast<GVariant *>(
        g_task_propagate_pointer(reinterpret_cast<GTask *>(result), error));
}

GType promptlessServiceType()
{
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "PlatformKeychainPromptlessSecretService", sizeof(SecretServiceClass),
        [](gpointer typeClass, gpointer) {
            auto *serviceClass = static_cast<SecretServiceClass *>(typeClass);
            serviceClass->prompt_sync = refusePromptSync;
            serviceClass->prompt_async = refusePromptAsync;
            serviceClass->prompt_finish = refusePromptFinish;
        },
        sizeof(SecretService), nullptr, GTypeFlags{});
    return type;
}

// --- one call -------------------------------------------------------------------------------

// What one keychain call works with: a main context of its own, pushed as the thread default
// so the proxies created during the call deliver their signals there instead of on the
// caller's loop, and a Secret Service with a session for the secrets. The service is opened
// per call, so a restarted keyring daemon is simply picked up by the next call. Declared
// before the items and collections of the call, so it is torn down after them.
class Session {
public:
    // `cancellable` (may be null) ends a call that the service never answers.
    explicit Session(GCancellable *cancellable)
        : m_context(g_main_context_new()), m_cancellable(cancellable)
    {
        g_main_context_push_thread_default(m_context);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    ~Session()
    {
        m_service.reset();
        // A dismissed prompt is sent without waiting for the reply; see it out.
        if (m_bus)
            g_dbus_connection_flush_sync(m_bus.get(), nullptr, nullptr);
        m_bus.reset();
        // Whatever the call left queued runs now, on this thread, before the context goes.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    // Success, or the status for why the service cannot be reached (message() says more).
    KeychainStatus open()
    {
        // libsecret always talks over GLib's shared session-bus connection. Getting it first
        // tells "no bus" (NotAvailable) from failures of the service itself.
        ErrorHolder error;
        m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, m_cancellable, error.out()));
        if (!m_bus)
            return fail(NotAvailable, error.get());
        m_service.reset(secret_service_open_sync(promptlessServiceType(), nullptr,
                                                 SECRET_SERVICE_OPEN_SESSION, m_cancellable,
                                                 error.out()));
        if (!m_service)
            return fail(error.get());
        return Success;
    }

    SecretService *service() const { return m_service.get(); }
    GCancellable *cancellable() const { return m_cancellable; }

    KeychainStatus fail(const GError *error) { return fail(statusForError(error), error); }
    KeychainStatus fail(KeychainStatus status, const GError *error)
    {
        m_message = error ? QString::fromUtf8(error->message) : QString();
        return status;
    }
    KeychainStatus fail(KeychainStatus status, QString message)
    {
        m_message = std::move(message);
        return status;
    }

    const QString &message() const { return m_message; }

private:
    GMainContext *m_context;
    GCancellable *m_cancellable;
    GObjectPtr<GDBusConnection> m_bus;
    GObjectPtr<SecretService> m_service;
    QString m_message;
};

HashTablePtr newAttributeTable()
{
    return HashTablePtr(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void insertAttribute(GHashTable *table, const char *name, const QString &value)
{
    g_hash_table_insert(table, g_strdup(name), g_strdup(value.toUtf8().constData()));
}

KeychainItemAttributes attributesOf(SecretItem *item)
{
    KeychainItemAttributes attributes;
    const HashTablePtr table(secret_item_get_attributes(item));
    if (!table)
        return attributes; // matches no query: service and account are empty
    const auto value = [&](const char *name) {
        return static_cast<const char *>(g_hash_table_lookup(table.get(), name));
    };
    attributes.service = QString::fromUtf8(value(kServiceAttribute));
    attributes.account = QString::fromUtf8(value(kAccountAttribute));
    if (const char *group = value(kAccessGroupAttribute))
        attributes.accessGroup = QString::fromUtf8(group);
    attributes.accessibility = accessibilityFromValue(value(kAccessibilityAttribute));
    return attributes;
}

using ItemList = std::vector<GObjectPtr<SecretItem>>;

enum class Selection { Matching, Colliding };

// Our items with the query's service and account (and access group and accessibility where
// the search can narrow by them), kept by the shared matching rules, oldest first. A locked
// item among them fails the search: without an unlock neither its attributes nor its data are
// within reach, and we never unlock.
KeychainStatus findItems(Session &session, const SecretSchema &schema, const KeychainQuery &query,
                         Selection selection, ItemList *items)
{
    const HashTablePtr search = newAttributeTable();
    insertAttribute(search.get(), kServiceAttribute, query.service);
    insertAttribute(search.get(), kAccountAttribute, query.account);
    if (query.accessGroup)
        insertAttribute(search.get(), kAccessGroupAttribute, *query.accessGroup);
    if (selection == Selection::Matching && query.accessibility)
        insertAttribute(search.get(), kAccessibilityAttribute,
                        QString::fromLatin1(accessibilityValue(*query.accessibility)));

    ErrorHolder error;
    GList *found = secret_service_search_sync(session.service(), &schema, search.get(),
                                              SECRET_SEARCH_ALL, session.cancellable(), error.out());
    if (error) {
        g_list_free_full(found, g_object_unref);
        return session.fail(error.get());
    }
    ItemList candidates;
    for (GList *node = found; node; node = node->next)
        candidates.emplace_back(static_cast<SecretItem *>(node->data));
    g_list_free(found);

    for (auto &item : candidates) {
        if (secret_item_get_locked(item.get()))
            return session.fail(InteractionNotAllowed,
                                QStringLiteral("the keyring holding the item is locked"));
        const auto attributes = attributesOf(item.get());
        const bool keep = selection == Selection::Matching ? attributes.matches(query)
                                                           : attributes.collidesWith(query);
        if (keep)
            items->push_back(std::move(item));
    }
    // Oldest first, like the fake. Creation times have whole seconds; within one second
    // gnome-keyring's numbered paths (.../login/7 before .../login/12) keep creation order.
    const auto orderKey = [](SecretItem *item) {
        const std::string_view path =
            g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy *>(item));
        return std::tuple(secret_item_get_created(item), path.size(), path);
    };
    std::sort(items->begin(), items->end(), [&](const auto &left, const auto &right) {
        return orderKey(left.get()) < orderKey(right.get());
    });
    return Success;
}

SecretValuePtr secretValue(const QByteArray &data)
{
    return SecretValuePtr(secret_value_new(data.constData(), data.size(), kContentType));
}

QString invalidQueryMessage()
{
    return QStringLiteral("the query needs a service and an account without NUL characters, "
                          "and a non-empty access group when it names one");
}

// The start every call shares: a valid query and an open session. On failure the status, and
// session.message() says why.
KeychainStatus begin(Session &session, const KeychainQuery &query)
{
    if (validateKeychainQuery(query) != Success)
        return session.fail(Param, invalidQueryMessage());
    return session.open();
}

// begin(), then our items matching the query; ItemNotFound when there are none.
KeychainStatus beginWithMatches(Session &session, const SecretSchema &schema,
                                const KeychainQuery &query, ItemList *items)
{
    if (const auto status = begin(session, query); status != Success)
        return status;
    if (const auto status = findItems(session, schema, query, Selection::Matching, items);
        status != Success)
        return status;
    return items->empty() ? session.fail(ItemNotFound, QString()) : Success;
}

// Hands a result from the worker thread to the main loop, where its waiter resumes. The
// application object outlives every keychain; the posted call holds only the completion.
template <typename T>
void postResult(std::shared_ptr<completion::Completion<T>> done, T value)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [done = std::move(done), value = std::move(value)]() mutable {
            done->complete(std::move(value), completion::Resume::Now);
        },
        Qt::QueuedConnection);
}

} // namespace

// One thread that makes the calls of the ...Async operations in order. A call is a job that
// is either run or, when the keychain goes first, abandoned; both post a result.
class SecretServiceKeychain::Worker {
public:
    using Job = std::function<void(bool run)>;

    Worker() : m_thread([this] { loop(); }) {}
    ~Worker()
    {
        std::deque<Job> left;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            left.swap(m_jobs);
        }
        m_wake.notify_one();
        // The call under way, if any, was cancelled by the keychain: the join is short.
        m_thread.join();
        for (Job &job : left)
            job(false);
    }

    void add(Job job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

private:
    void loop()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_stopping)
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job(true);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread; // last: it starts once the rest is ready
};

SecretServiceKeychain::SecretServiceKeychain(const QString &appIdentifier)
    : m_schemaName((appIdentifier + QStringLiteral(".GenericPassword")).toUtf8()),
      m_cancellable(g_cancellable_new()), m_worker(std::make_unique<Worker>())
{
}

SecretServiceKeychain::~SecretServiceKeychain()
{
    // A keyring that never answers must not hold up the quit: end its call now.
    g_cancellable_cancel(m_cancellable);
    m_worker.reset();
    g_object_unref(m_cancellable);
}

template <typename T>
QCoro::Task<T> SecretServiceKeychain::onWorker(std::function<T()> call, T abandoned)
{
    auto done = std::make_shared<completion::Completion<T>>();
    m_worker->add([done, call = std::move(call), abandoned](bool run) {
        postResult(done, run ? call() : abandoned);
    });
    co_return co_await done->wait();
}

QCoro::Task<KeychainStatus> SecretServiceKeychain::updateAsync(KeychainQuery query, QByteArray data)
{
    return onWorker<KeychainStatus>([this, query, data] { return update(query, data); },
                                    NotAvailable);
}

QCoro::Task<KeychainStatus> SecretServiceKeychain::addAsync(KeychainQuery query, QByteArray data)
{
    return onWorker<KeychainStatus>([this, query, data] { return add(query, data); },
                                    NotAvailable);
}

QCoro::Task<KeychainRead> SecretServiceKeychain::copyMatchingAsync(KeychainQuery query)
{
    return onWorker<KeychainRead>(
        [this, query] {
            KeychainRead read;
            read.status = copyMatching(query, &read.data);
            return read;
        },
        KeychainRead{NotAvailable, {}});
}

QCoro::Task<KeychainStatus> SecretServiceKeychain::removeAsync(KeychainQuery query)
{
    return onWorker<KeychainStatus>([this, query] { return remove(query); }, NotAvailable);
}

QString SecretServiceKeychain::lastErrorMessage() const
{
    std::lock_guard lock(m_mutex);
    return m_lastErrorMessage;
}

KeychainStatus SecretServiceKeychain::update(const KeychainQuery &query, const QByteArray &data)
{
    const SecretSchema schema = itemSchema(m_schemaName);
    Session session(m_cancellable);
    ItemList items;
    if (const auto status = beginWithMatches(session, schema, query, &items); status != Success)
        return finish(status, session.message());

    const SecretValuePtr value = secretValue(data);
    for (const auto &item : items) {
        ErrorHolder error;
        if (!secret_item_set_secret_sync(item.get(), value.get(), m_cancellable, error.out())) {
            const KeychainStatus status = session.fail(error.get());
            return finish(status, session.message());
        }
    }
    return finish(Success, {});
}

KeychainStatus SecretServiceKeychain::add(const KeychainQuery &query, const QByteArray &data)
{
    const SecretSchema schema = itemSchema(m_schemaName);
    Session session(m_cancellable);
    if (const auto status = begin(session, query); status != Success)
        return finish(status, session.message());

    ErrorHolder error;
    const GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        session.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, m_cancellable,
        error.out()));
    if (error) {
        const KeychainStatus status = session.fail(error.get());
        return finish(status, session.message());
    }
    if (!collection)
        return finish(NoDefaultKeychain,
                      QStringLiteral("the Secret Service has no default collection"));
    // Creating an item in a locked collection makes the service ask for an unlock.
    if (secret_collection_get_locked(collection.get()))
        return finish(InteractionNotAllowed, QStringLiteral("the default collection is locked"));

    ItemList existing;
    if (const auto status = findItems(session, schema, query, Selection::Colliding, &existing);
        status != Success)
        return finish(status, session.message());
    if (!existing.empty())
        return finish(DuplicateItem, {});

    const auto attributes = KeychainItemAttributes::forNewItem(query);
    const HashTablePtr table = newAttributeTable();
    insertAttribute(table.get(), kServiceAttribute, attributes.service);
    insertAttribute(table.get(), kAccountAttribute, attributes.account);
    if (attributes.accessGroup)
        insertAttribute(table.get(), kAccessGroupAttribute, *attributes.accessGroup);
    insertAttribute(table.get(), kAccessibilityAttribute,
                    QString::fromLatin1(accessibilityValue(
                        attributes.accessibility.value_or(KeychainAccessibility::Default))));
    const SecretValuePtr value = secretValue(data);
    const GObjectPtr<SecretItem> item(secret_item_create_sync(
        collection.get(), &schema, table.get(), attributes.label().toUtf8().constData(),
        value.get(), SECRET_ITEM_CREATE_NONE, m_cancellable, error.out()));
    if (!item) {
        const KeychainStatus status = session.fail(error.get());
        return finish(status, session.message());
    }
    return finish(Success, {});
}

KeychainStatus SecretServiceKeychain::copyMatching(const KeychainQuery &query, QByteArray *data)
{
    const SecretSchema schema = itemSchema(m_schemaName);
    if (!data)
        return finish(Param, QStringLiteral("no place for the data"));
    Session session(m_cancellable);
    ItemList items;
    if (const auto status = beginWithMatches(session, schema, query, &items); status != Success)
        return finish(status, session.message());

    SecretItem *first = items.front().get();
    ErrorHolder error;
    if (!secret_item_load_secret_sync(first, m_cancellable, error.out())) {
        const KeychainStatus status = session.fail(error.get());
        return finish(status, session.message());
    }
    const SecretValuePtr value(secret_item_get_secret(first));
    if (!value)
        return finish(Decode, QStringLiteral("the Secret Service returned no data"));
    gsize length = 0;
    const gchar *bytes = secret_value_get(value.get(), &length);
    *data = QByteArray(bytes, static_cast<qsizetype>(length));
    return finish(Success, {});
}

KeychainStatus SecretServiceKeychain::remove(const KeychainQuery &query)
{
    const SecretSchema schema = itemSchema(m_schemaName);
    Session session(m_cancellable);
    ItemList items;
    if (const auto status = beginWithMatches(session, schema, query, &items); status != Success)
        return finish(status, session.message());

    for (const auto &item : items) {
        ErrorHolder error;
        if (!secret_item_delete_sync(item.get(), m_cancellable, error.out())) {
            const KeychainStatus status = session.fail(error.get());
            return finish(status, session.message());
        }
    }
    return finish(Success, {});
}

KeychainStatus SecretServiceKeychain::finish(KeychainStatus status, QString message)
{
    std::lock_guard lock(m_mutex);
    m_lastErrorMessage = status == Success ? QString() : std::move(message);
    return status;
}

} // namespace platform
