#include "Platform/WebRTC/GstIceAgent.h"

#include "Platform/WebRTC/GstHandles.h"
#include "Platform/WebRTC/GstRTCMapping.h"

#include <nice/agent.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace platform::gst_rtc {

namespace {

using NiceAgentPtr = std::unique_ptr<NiceAgent, ObjectUnref>;

NiceAgentPtr niceAgentOf(GstElement *webrtcbin)
{
    GstWebRTCICE *ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    std::unique_ptr<GstWebRTCICE, ObjectUnref> ownedIce(ice);
    if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        return nullptr;
    }
    NiceAgent *agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    return NiceAgentPtr(agent);
}

// webrtcbin does not expose its stream ids. With max-bundle (the connection's fixed policy)
// there is one stream; libnice numbers streams from 1 and never reuses a number, so it is the
// first number that answers. Each miss logs a libnice warning: the search stops at the hit.
std::vector<guint> streamIds(NiceAgent *agent)
{
    for (guint id = 1; id <= 16; ++id) {
        gchar *ufrag = nullptr;
        gchar *pwd = nullptr;
        const bool found = nice_agent_get_local_credentials(agent, id, &ufrag, &pwd);
        g_free(ufrag);
        g_free(pwd);
        if (found) {
            return {id};
        }
    }
    return {};
}

GstPadProbeReturn onInboundBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    quint64 datagrams = 1;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        datagrams = gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    }
    (*static_cast<DatagramCounter *>(data))->fetch_add(datagrams, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

void probeIfNiceSource(GstElement *element, const DatagramCounter &counter)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0) {
        return;
    }
    PadPtr pad(gst_element_get_static_pad(element, "src"));
    if (pad) {
        // The pad owns its copy of the counter until the probe goes with it.
        gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onInboundBuffer, new DatagramCounter(counter),
                          [](gpointer data) { delete static_cast<DatagramCounter *>(data); });
    }
}

void onDeepElementAdded(GstBin *, GstBin *, GstElement *element, gpointer data)
{
    probeIfNiceSource(element, *static_cast<DatagramCounter *>(data));
}

} // namespace

gulong countInboundDatagrams(GstElement *webrtcbin, DatagramCounter counter)
{
    // Connected before looking at what exists, so no transport built in between is missed.
    const gulong handler = g_signal_connect_data(
        webrtcbin, "deep-element-added", G_CALLBACK(onDeepElementAdded), new DatagramCounter(counter),
        [](gpointer data, GClosure *) { delete static_cast<DatagramCounter *>(data); }, GConnectFlags(0));
    GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
    gst_iterator_foreach(
        elements,
        [](const GValue *item, gpointer data) {
            probeIfNiceSource(GST_ELEMENT(g_value_get_object(item)), *static_cast<DatagramCounter *>(data));
        },
        &counter);
    gst_iterator_free(elements);
    return handler;
}

namespace {

GObjectSetPropertyFunc agentSetProperty = nullptr; // libnice's own, once wrapped
GParamSpec *consentFreshness = nullptr;
GParamSpec *nominationMode = nullptr;

// webrtcbin's choices for the construct-only properties, replaced by ours.
void setPropertyOfOurs(GObject *object, guint id, const GValue *value, GParamSpec *spec)
{
    GValue ours = G_VALUE_INIT;
    if (spec == consentFreshness) {
        g_value_init(&ours, G_TYPE_BOOLEAN);
        g_value_set_boolean(&ours, TRUE);
    } else if (spec == nominationMode) {
        g_value_init(&ours, spec->value_type);
        g_value_set_enum(&ours, NICE_NOMINATION_MODE_AGGRESSIVE);
    }
    agentSetProperty(object, id, G_IS_VALUE(&ours) ? &ours : value, spec);
    if (G_IS_VALUE(&ours)) {
        g_value_unset(&ours);
    }
}

} // namespace

bool configureNewIceAgents()
{
    static const bool configured = [] {
        // The class stays referenced for the life of the process, as its wrapped setter must.
        auto *agentClass = G_OBJECT_CLASS(g_type_class_ref(NICE_TYPE_AGENT));
        consentFreshness = g_object_class_find_property(agentClass, "consent-freshness");
        nominationMode = g_object_class_find_property(agentClass, "nomination-mode");
        const auto constructOnly = [](const GParamSpec *spec) { return spec && (spec->flags & G_PARAM_CONSTRUCT_ONLY); };
        if (!constructOnly(consentFreshness) || !constructOnly(nominationMode)) {
            consentFreshness = nullptr;
            nominationMode = nullptr;
            return false;
        }
        agentSetProperty = agentClass->set_property;
        agentClass->set_property = setPropertyOfOurs;
        return true;
    }();
    return configured;
}

namespace {

// The time the kernel keeps of the last datagram read from the socket. The first ask switches
// that bookkeeping on: none until a datagram is read after it.
std::optional<std::pair<qint64, qint64>> lastReadTime(GSocket *socket)
{
    timespec time{};
    if (g_socket_is_closed(socket) || ioctl(g_socket_get_fd(socket), SIOCGSTAMPNS, &time) != 0) {
        return std::nullopt;
    }
    return std::pair<qint64, qint64>(time.tv_sec, time.tv_nsec);
}

} // namespace

void IceSocketWatch::refresh(GstElement *webrtcbin, const DatagramCounter &counter)
{
    const NiceAgentPtr agent = niceAgentOf(webrtcbin);
    if (!agent) {
        return;
    }
    std::vector<Watched> current;
    for (const guint stream : streamIds(agent.get())) {
        GPtrArray *sockets = nice_agent_get_sockets(agent.get(), stream, NICE_COMPONENT_TYPE_RTP);
        for (guint i = 0; sockets && i < sockets->len; ++i) {
            auto *socket = static_cast<GSocket *>(g_ptr_array_index(sockets, i));
            if (g_socket_get_socket_type(socket) != G_SOCKET_TYPE_DATAGRAM) {
                continue;
            }
            const auto known = std::find_if(m_watched.begin(), m_watched.end(),
                                            [socket](const Watched &watched) { return watched.socket == socket; });
            Watched watched = known == m_watched.end() ? Watched{G_SOCKET(g_object_ref(socket)), std::nullopt}
                                                       : std::exchange(*known, Watched{});
            const std::optional<std::pair<qint64, qint64>> read = lastReadTime(socket);
            if (read && watched.lastRead != read) {
                // A socket seen for the first time only sets where it stands: its first time may
                // be "now" for a datagram read before the kernel was asked.
                if (known != m_watched.end()) {
                    counter->fetch_add(1, std::memory_order_relaxed);
                }
                watched.lastRead = read;
            }
            current.push_back(watched);
        }
        if (sockets) {
            g_ptr_array_unref(sockets);
        }
    }
    // The sockets the agent no longer has are let go.
    clear();
    m_watched = std::move(current);
}

void IceSocketWatch::clear()
{
    for (const Watched &watched : std::exchange(m_watched, {})) {
        if (watched.socket) {
            g_object_unref(watched.socket);
        }
    }
}

bool disableUpnp(GstElement *webrtcbin)
{
    const NiceAgentPtr agent = niceAgentOf(webrtcbin);
    if (!agent) {
        return false;
    }
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
    return true;
}

bool addLoopbackAddress(GstElement *webrtcbin)
{
    const NiceAgentPtr agent = niceAgentOf(webrtcbin);
    NiceAddress address;
    nice_address_init(&address);
    return agent && nice_address_set_from_string(&address, "127.0.0.1") &&
           nice_agent_add_local_address(agent.get(), &address);
}

std::optional<std::pair<QString, QString>> restartIceStreams(GstElement *webrtcbin)
{
    const NiceAgentPtr agent = niceAgentOf(webrtcbin);
    const std::vector<guint> streams = agent ? streamIds(agent.get()) : std::vector<guint>{};
    if (streams.empty()) {
        return std::nullopt;
    }
    for (const guint stream : streams) {
        nice_agent_restart_stream(agent.get(), stream);
    }
    gchar *ufrag = nullptr;
    gchar *pwd = nullptr;
    std::optional<std::pair<QString, QString>> credentials;
    if (nice_agent_get_local_credentials(agent.get(), streams.front(), &ufrag, &pwd)) {
        credentials.emplace(QString::fromUtf8(ufrag), QString::fromUtf8(pwd));
    }
    g_free(ufrag);
    g_free(pwd);
    return credentials;
}

QStringList localCandidateLines(GstElement *webrtcbin)
{
    QStringList lines;
    const NiceAgentPtr agent = niceAgentOf(webrtcbin);
    if (!agent) {
        return lines;
    }
    for (const guint stream : streamIds(agent.get())) {
        GSList *list = nice_agent_get_local_candidates(agent.get(), stream, NICE_COMPONENT_TYPE_RTP);
        for (GSList *item = list; item; item = item->next) {
            GCharPtr text(nice_agent_generate_local_candidate_sdp(agent.get(), static_cast<NiceCandidate *>(item->data)));
            const QString line = candidateLine(QString::fromUtf8(text.get()));
            if (!line.isEmpty()) {
                lines.append(line);
            }
        }
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
    return lines;
}

} // namespace platform::gst_rtc
