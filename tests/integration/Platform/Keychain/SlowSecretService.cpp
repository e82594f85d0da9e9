/*
 * Serves a slow org.freedesktop.Secret.Service object on a given bus from a GLib main loop on its
 * own thread, which the constructor starts and then waits on until the connection is made and the
 * name requested. Method calls reach methodCall through the vtable. It either answers a call at
 * once or parks it in the state's pending list, with a timer source when a delay is set. A timer's
 * firing runs answerLate. When the loop stops, failAll answers every parked call with an error,
 * and only then is the connection flushed and closed. The destructor stops the loop by queueing a
 * quit on the service's context and joining the thread.
 */
#include "SlowSecretService.h"

#include <gio/gio.h>

#include <future>
#include <iterator>
#include <list>

namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kPath[] = "/org/freedesktop/secrets";
constexpr char kInterfaceXml[] = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/>
      <arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/>
      <arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/>
      <arg name="locked" type="ao" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)";

// Each call builds a fresh floating array, so it can go straight into g_variant_new with @ao or
// back from getProperty, both of which take the floating reference.
GVariant *emptyPaths() { return g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0); }

} // namespace

// One call and what it will be answered with: a reply, or an error when `reply` is null.
struct SlowSecretServiceCall {
    // Each g_dbus_method_invocation_return_* call consumes the invocation, which is why answer
    // nulls it afterwards.
    GDBusMethodInvocation *invocation = nullptr;
    GVariant *reply = nullptr;
    const char *errorName = "org.freedesktop.DBus.Error.UnknownMethod";
    GSource *timer = nullptr; // the late answer's, when one is due

    void answer()
    {
        // The return call sinks a floating reply, so nulling it afterwards keeps failAll from
        // freeing it again.
        if (reply)
            g_dbus_method_invocation_return_value(invocation, reply);
        else
            g_dbus_method_invocation_return_dbus_error(invocation, errorName, "the slow service says no");
        invocation = nullptr;
        reply = nullptr;
    }
};

// What only the service's own thread touches.
struct SlowSecretServiceState {
    // With nullopt a parked call gets no timer, so only failAll answers it, when the service
    // stops.
    std::optional<std::chrono::milliseconds> delay;
    SlowSecretService::Late late = SlowSecretService::Late::EveryAnswer;
    std::atomic<int> *calls = nullptr;
    // A list, so the iterator each timer's Due holds stays valid while other calls are pushed or
    // erased.
    std::list<SlowSecretServiceCall> pending; // not answered yet

    void answerLate(std::list<SlowSecretServiceCall>::iterator call)
    {
        g_source_unref(call->timer);
        call->answer();
        pending.erase(call);
    }
    // At stop: every call still waiting fails now, so no caller waits for its own time-out.
    void failAll()
    {
        for (SlowSecretServiceCall &call : pending) {
            if (call.timer) {
                // Destroying the source also runs the Due's destroy notify, so the timer can never
                // fire into the cleared list.
                g_source_destroy(call.timer);
                g_source_unref(call.timer);
            }
            // A reply that was never sent may still be floating; sinking and then dropping it
            // frees it either way.
            if (call.reply)
                g_variant_unref(g_variant_ref_sink(call.reply));
            call.reply = nullptr;
            call.errorName = "org.freedesktop.DBus.Error.NoReply";
            call.answer();
        }
        pending.clear();
    }
};

namespace {

void methodCall(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data)
{
    auto *state = static_cast<SlowSecretServiceState *>(data);
    ++*state->calls;
    SlowSecretServiceCall call{invocation};
    // In OpeningOnly mode a plain OpenSession still parks, because late is forced true below,
    // while SearchItems and a rejected OpenSession are answered at once.
    bool late = state->late == SlowSecretService::Late::EveryAnswer;
    if (g_strcmp0(method, "OpenSession") == 0) {
        const gchar *algorithm = nullptr;
        g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
        if (g_strcmp0(algorithm, "plain") == 0) {
            late = true;
            call.reply = g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1");
        } else {
            call.errorName = "org.freedesktop.DBus.Error.NotSupported";
        }
    } else if (g_strcmp0(method, "SearchItems") == 0) {
        call.reply = g_variant_new("(@ao@ao)", emptyPaths(), emptyPaths());
    } else {
        // Any other method leaves reply null, so answer sends the default UnknownMethod error and
        // nothing is parked.
        call.answer();
        return;
    }
    if (!late) {
        call.answer();
        return;
    }
    state->pending.push_back(call);
    if (!state->delay)
        return;
    auto it = std::prev(state->pending.end());
    // The delay is taken in milliseconds: 300ms gives a 300 ms timeout source.
    it->timer = g_timeout_source_new(guint(state->delay->count()));
    struct Due {
        SlowSecretServiceState *state;
        std::list<SlowSecretServiceCall>::iterator call;
    };
    g_source_set_callback(
        it->timer,
        [](gpointer p) -> gboolean {
            const auto *due = static_cast<Due *>(p);
            due->state->answerLate(due->call);
            return G_SOURCE_REMOVE;
        },
        new Due{state, it}, [](gpointer p) { delete static_cast<Due *>(p); });
    // The thread default here is m_context, so the late answer fires on this same loop.
    g_source_attach(it->timer, g_main_context_get_thread_default());
}

GVariant *getProperty(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GError **, gpointer)
{
    // Every property read, Collections included, gets an empty path list and is not counted.
    return emptyPaths();
}

const GDBusInterfaceVTable vtable{methodCall, getProperty, nullptr, {}};

} // namespace

SlowSecretService::SlowSecretService(QString busAddress, std::optional<std::chrono::milliseconds> delay,
                                     Late late)
    : m_state(std::make_unique<SlowSecretServiceState>())
{
    m_state->delay = delay;
    m_state->late = late;
    m_state->calls = &m_calls;
    // The constructor waits on this promise until the connection and name request are done, so
    // isRunning is settled when it returns.
    std::promise<void> started;
    auto ready = started.get_future();
    m_thread = std::thread([this, address = std::move(busAddress), started = std::move(started)]() mutable {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        GError *error = nullptr;
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection *bus =
            g_dbus_connection_new_for_address_sync(address.toUtf8().constData(), flags, nullptr, nullptr, &error);
        GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
        guint registration = 0;
        if (bus) {
            registration = g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable,
                                                             m_state.get(), nullptr, nullptr);
            GVariant *owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", kBusName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            guint32 result = 0;
            if (owned) {
                g_variant_get(owned, "(u)", &result);
                g_variant_unref(owned);
            }
            m_running = registration != 0 && result == 1; // primary owner
        }
        g_clear_error(&error);
        started.set_value();
        if (m_running)
            g_main_loop_run(m_loop);
        // The errors go out while the connection is still open; flush_sync pushes them onto the
        // wire before it is closed.
        m_state->failAll();
        if (bus) {
            if (registration)
                g_dbus_connection_unregister_object(bus, registration);
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        // Late answers still queued are dropped with the context.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
    ready.wait();
}

SlowSecretService::~SlowSecretService()
{
    // The quit is queued from the caller's thread onto the service's context; join then waits for
    // the thread's cleanup, and only after that is the context released.
    g_main_context_invoke(
        m_context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        m_loop);
    m_thread.join();
    g_main_context_unref(m_context);
}
