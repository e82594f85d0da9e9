/*
 * Reads another process's accessible objects over the AT-SPI accessibility bus through a private,
 * named D-Bus connection that connect() must open before any query. Each query goes through
 * call(), which blocks for up to five seconds and turns errors and timeouts into an empty
 * optional, so the getters return empty values instead of failing. find() and describe() walk
 * children depth-first and prune objects that are not showing. Popups are tracked separately:
 * objectShown() collects "showing" signals into m_shown, and popups() sorts each of those once
 * into m_popups or m_notPopups.
 */
#include "AccessibleTree.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <algorithm>

namespace {

const QString Accessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString Component = QStringLiteral("org.a11y.atspi.Component");
const QString Action = QStringLiteral("org.a11y.atspi.Action");
const QString Registry = QStringLiteral("org.a11y.atspi.Registry");
const QString RootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
// The constructor and destructor both refer to the private connection by this name.
const QString BusName = QStringLiteral("vono-test-a11y");
constexpr int CallTimeoutMs = 5'000;

// AT-SPI state bits (AtspiStateType).
constexpr int StateChecked = 4;
// stateBit() reads these as bit indices into 32-bit words, so both fall in word 0 (bits 4 and 25).
constexpr int StateShowing = 25;

// Decodes an AT-SPI object reference, a (service name, object path) structure, as found in child
// lists and in the Parent property.
AccessibleTree::Node nodeFrom(const QDBusArgument &argument)
{
    AccessibleTree::Node node;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> node.service >> path;
    argument.endStructure();
    node.path = path.path();
    return node;
}

} // namespace

// This names a connection that is not open yet; connect() replaces it with the joined one.
AccessibleTree::AccessibleTree() : m_bus(BusName) {}

AccessibleTree::~AccessibleTree()
{
    // Releases the named connection so a later instance can open one under the same name.
    QDBusConnection::disconnectFromBus(BusName);
}

bool AccessibleTree::connect(QString *why)
{
    // The session bus answers with the address of the separate accessibility bus.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(ask, QDBus::Block, CallTimeoutMs);
    // An error reply or a missing address both land here; `why` must be non-null.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        *why = u"no accessibility bus on the session bus (desktop-env --a11y): " + reply.errorMessage();
        return false;
    }
    m_bus = QDBusConnection::connectToBus(reply.arguments().constFirst().toString(), BusName);
    if (!m_bus.isConnected()) {
        *why = u"cannot join the accessibility bus: " + m_bus.lastError().message();
        return false;
    }
    return true;
}

bool AccessibleTree::watchShown()
{
    // Empty service and path match every sender and object, so signals from all applications reach
    // objectShown().
    if (!m_bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
                       QStringLiteral("StateChanged"), this, SLOT(objectShown(QDBusMessage))))
        return false;
    // Applications send events only for what a listener registered; Qt reads the list when it
    // joins and follows its changes. Every object event: Qt ignores the finer kinds' spelling.
    QDBusMessage registration = QDBusMessage::createMethodCall(
        Registry, QStringLiteral("/org/a11y/atspi/registry"), Registry, QStringLiteral("RegisterEvent"));
    registration << QStringLiteral("object:") << QStringList() << QString();
    return m_bus.call(registration, QDBus::Block, CallTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

void AccessibleTree::objectShown(const QDBusMessage &message)
{
    const QVariantList arguments = message.arguments();
    // Only transitions of "showing" to 1 are kept; hide events are ignored, so m_shown only grows.
    if (arguments.size() < 2 || arguments[0].toString() != u"showing" || arguments[1].toInt() != 1)
        return;
    const Node node{message.service(), message.path()};
    // A node shown again keeps its first position, which fixes its place in the newest-first popup
    // order.
    if (std::find(m_shown.begin(), m_shown.end(), node) == m_shown.end())
        m_shown.push_back(node);
}

std::optional<QDBusMessage> AccessibleTree::call(const Node &node, const QString &interface, const QString &method,
                                                 const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, interface, method);
    message.setArguments(arguments);
    // A timeout and an error reply both become nullopt.
    const QDBusMessage reply = m_bus.call(message, QDBus::Block, CallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return reply;
}

QVariant AccessibleTree::property(const Node &node, const QString &interface, const QString &name)
{
    const auto reply =
        call(node, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {interface, name});
    if (!reply || reply->arguments().isEmpty())
        return {};
    // Properties.Get wraps the value in a variant; for a structure such as Parent, the unwrapped
    // value is a QDBusArgument that the caller decodes.
    return reply->arguments().constFirst().value<QDBusVariant>().variant();
}

std::optional<AccessibleTree::Node> AccessibleTree::application(qint64 pid)
{
    // The registry root's children are the applications that have joined the bus.
    const auto reply = call({Registry, RootPath}, Accessible, QStringLiteral("GetChildren"));
    if (!reply || reply->arguments().isEmpty())
        return std::nullopt;
    const QDBusArgument list = reply->arguments().constFirst().value<QDBusArgument>();
    list.beginArray();
    std::vector<Node> apps;
    while (!list.atEnd())
        apps.push_back(nodeFrom(list));
    list.endArray();
    for (const Node &app : apps) {
        // The bus daemon maps each application's unique name to its process id; an application
        // that has not joined yet yields nullopt.
        const QDBusReply<uint> owner = m_bus.interface()->servicePid(app.service);
        if (owner.isValid() && qint64(owner.value()) == pid)
            return app;
    }
    return std::nullopt;
}

QString AccessibleTree::name(const Node &node)
{
    return property(node, Accessible, QStringLiteral("Name")).toString();
}

QString AccessibleTree::roleName(const Node &node)
{
    const auto reply = call(node, Accessible, QStringLiteral("GetRoleName"));
    return reply && !reply->arguments().isEmpty() ? reply->arguments().constFirst().toString() : QString();
}

std::vector<AccessibleTree::Node> AccessibleTree::children(const Node &node)
{
    std::vector<Node> out;
    const auto reply = call(node, Accessible, QStringLiteral("GetChildren"));
    if (!reply || reply->arguments().isEmpty())
        return out;
    const QDBusArgument list = reply->arguments().constFirst().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd())
        out.push_back(nodeFrom(list));
    list.endArray();
    return out;
}

namespace {

bool stateBit(const QDBusMessage &reply, int bit)
{
    if (reply.arguments().isEmpty())
        return false;
    QList<uint> words;
    reply.arguments().constFirst().value<QDBusArgument>() >> words;
    // Example: bit 25 gives word 25/32 = 0, shifted right by 25. A reply with too few words reads
    // as the bit being clear.
    return words.size() > bit / 32 && (words[bit / 32] >> (bit % 32)) & 1u;
}

} // namespace

bool AccessibleTree::isShowing(const Node &node)
{
    const auto reply = call(node, Accessible, QStringLiteral("GetState"));
    return reply && stateBit(*reply, StateShowing);
}

bool AccessibleTree::isChecked(const Node &node)
{
    const auto reply = call(node, Accessible, QStringLiteral("GetState"));
    return reply && stateBit(*reply, StateChecked);
}

QRect AccessibleTree::extents(const Node &node)
{
    const auto reply = call(node, Component, QStringLiteral("GetExtents"), {QVariant::fromValue(uint(0))});
    if (!reply || reply->arguments().isEmpty())
        return {};
    int x = 0, y = 0, width = 0, height = 0;
    const QDBusArgument box = reply->arguments().constFirst().value<QDBusArgument>();
    box.beginStructure();
    // The four ints are read in x, y, width, height order; a failed call returns a null QRect.
    box >> x >> y >> width >> height;
    box.endStructure();
    return {x, y, width, height};
}

QStringList AccessibleTree::actions(const Node &node)
{
    QStringList names;
    const auto reply = call(node, Action, QStringLiteral("GetActions"));
    if (!reply || reply->arguments().isEmpty())
        return names;
    const QDBusArgument list = reply->arguments().constFirst().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString actionName, description, keys;
        list.beginStructure();
        // Each entry is a (name, description, key binding) triple. Only the names are kept, so a
        // name's position equals the index DoAction expects.
        list >> actionName >> description >> keys;
        list.endStructure();
        names << actionName;
    }
    list.endArray();
    return names;
}

bool AccessibleTree::doAction(const Node &node, const QString &action)
{
    // An unknown action returns false without sending anything.
    const int index = int(actions(node).indexOf(action));
    if (index < 0)
        return false;
    QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, Action, QStringLiteral("DoAction"));
    message << index;
    // This is true once the message is queued, not when the action has run.
    return m_bus.send(message);
}

std::optional<AccessibleTree::Node> AccessibleTree::find(const Node &root, const std::function<bool(const Node &)> &match)
{
    // Application roots carry RootPath and are searched without a state check. Any other object
    // that is not showing cuts off its whole subtree, at one GetState call per object visited.
    if (root.path != RootPath && !isShowing(root))
        return std::nullopt;
    // Pre-order: an ancestor that matches wins over its descendants.
    if (match(root))
        return root;
    for (const Node &child : children(root)) {
        if (auto found = find(child, match))
            return found;
    }
    return std::nullopt;
}

std::optional<AccessibleTree::Node> AccessibleTree::findNamed(const Node &root, const QString &wanted,
                                                              const QString &role)
{
    return find(root, [&](const Node &node) {
        return name(node) == wanted && (role.isEmpty() || roleName(node) == role);
    });
}

std::vector<AccessibleTree::Node> AccessibleTree::popups(const Node &app)
{
    // A popup is an object that its parent does not list among its children: the popover under
    // the application, a menu under the button that opens it.
    for (const Node &node : m_shown) {
        // Objects of other applications and objects already classified are skipped, so each shown
        // object costs at most one parent lookup and one child listing.
        if (node.service != app.service || std::find(m_popups.begin(), m_popups.end(), node) != m_popups.end()
            || std::find(m_notPopups.begin(), m_notPopups.end(), node) != m_notPopups.end())
            continue;
        const QVariant parent = property(node, Accessible, QStringLiteral("Parent"));
        // The missing parent may come from an object that has already disappeared.
        if (!parent.canConvert<QDBusArgument>())
            continue; // gone already; looked at again if shown again
        const std::vector<Node> siblings = children(nodeFrom(parent.value<QDBusArgument>()));
        // The object is a popup when its parent's children do not include it.
        const bool detached = std::find(siblings.begin(), siblings.end(), node) == siblings.end();
        (detached ? m_popups : m_notPopups).push_back(node);
    }
    // m_popups follows m_shown's oldest-first order, so reversing it puts the newest popup first.
    return {m_popups.rbegin(), m_popups.rend()};
}

std::optional<AccessibleTree::Node> AccessibleTree::findAnywhere(const Node &app,
                                                                 const std::function<bool(const Node &)> &match)
{
    // Popups are searched before the application's own tree, so a match in a freshly opened menu
    // wins over a same-named widget in the main window.
    for (const Node &popup : popups(app)) {
        if (auto found = find(popup, match))
            return found;
    }
    return find(app, match);
}

QStringList AccessibleTree::describe(const Node &root, int depth)
{
    QStringList lines;
    if (root.path != RootPath && !isShowing(root))
        return lines;
    // Two spaces per level: at depth 2, a button named OK prints as four spaces, then its role
    // name and "OK" in quotes.
    lines << QString(depth * 2, u' ') + roleName(root) + u" \"" + name(root) + u'"';
    for (const Node &child : children(root))
        lines << describe(child, depth + 1);
    return lines;
}
