#pragma once

// Another process's windows as a screen reader sees them: AT-SPI over the desktop's accessibility
// bus (desktop-env --a11y; Qt applications join it with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1).
// Objects have a name (a label's text, a button's title or the accessible name), a role, states,
// screen extents and actions. Popup windows (the tray popover, menus) are not children of their
// application on the bus; they are found through the "showing" events the application sends once
// watchShown() has asked for them. Main thread only.
#include <QDBusConnection>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class AccessibleTree : public QObject {
    Q_OBJECT

public:
    struct Node {
        QString service;
        QString path;
        bool operator==(const Node &) const = default;
    };

    AccessibleTree();
    ~AccessibleTree() override;

    // Joins the accessibility bus that the session bus names; false (with the reason) when none.
    bool connect(QString *why);
    // Asks every application to report widgets as they are shown; call before the application
    // starts or shows what the test wants to find.
    bool watchShown();

    // The accessible root of the application that process `pid` runs, once it has joined.
    std::optional<Node> application(qint64 pid);

    QString name(const Node &node);
    QString roleName(const Node &node);
    std::vector<Node> children(const Node &node);
    bool isShowing(const Node &node);
    bool isChecked(const Node &node);
    // Global screen coordinates.
    QRect extents(const Node &node);
    QStringList actions(const Node &node);
    // Asks for an action without waiting for its reply: an action that opens a menu only replies
    // once the menu has closed.
    bool doAction(const Node &node, const QString &action);

    // Depth-first, showing objects only: the first under `root` (itself included) that `match`
    // accepts. Hidden parts (the other blocks, unselected tabs) are skipped whole.
    std::optional<Node> find(const Node &root, const std::function<bool(const Node &)> &match);
    std::optional<Node> findNamed(const Node &root, const QString &name, const QString &role = {});
    // The same over every window of the application: its own windows and the popups it showed
    // since watchShown(), newest popup first.
    std::optional<Node> findAnywhere(const Node &app, const std::function<bool(const Node &)> &match);
    // Names of the showing objects under `root`, for failure messages.
    QStringList describe(const Node &root, int depth = 0);

private Q_SLOTS:
    void objectShown(const QDBusMessage &message);

private:
    QVariant property(const Node &node, const QString &interface, const QString &name);
    std::optional<QDBusMessage> call(const Node &node, const QString &interface, const QString &method,
                                     const QVariantList &arguments = {});
    std::vector<Node> popups(const Node &app);

    QDBusConnection m_bus;
    std::vector<Node> m_shown;              // objects reported shown, oldest first
    std::vector<Node> m_popups;             // the shown ones whose parent is their application
    std::vector<Node> m_notPopups;          // the shown ones looked at that are not
};
