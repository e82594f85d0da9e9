#pragma once

// The product through its executable, for the end-to-end tests and drills: vono-host-local (and
// vono-local-stack, as the run command starts them) as processes of their own, what a process
// holds of the system read from /proc, a headless Chromium viewer on the local stack's page that
// reads the picture and clicks and types on it, and where the desktop's windows are.
#include "ChromiumViewer.h"
#include "DevToolsPage.h"

#include <QByteArray>
#include <QColor>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// A program the test started, and everything it printed (standard output and error).
class PrintingProcess {
public:
    virtual ~PrintingProcess() { stop(); }

    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    // Ends it as the desktop would at logout (SIGTERM), then by force.
    void stop();
    const QByteArray &output();
    // How it ended ("exit code 1", "killed by signal 11"); empty while it runs.
    QString ending() const;

protected:
    bool launch(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment);

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};

// The host process (vono-host-local).
class HostProcess : public PrintingProcess {
public:
    // `environment` adds to (or overrides) this process's environment; `program` replaces
    // vono-host-local (an installed copy of it).
    bool start(const QProcessEnvironment &environment = {}, const QString &program = {});
    // Launches the host's executable again, as a person opening it a second time does: the new
    // process hands over to this one and exits 0 once this one confirmed, which takes its main
    // loop. False when that did not happen within `timeoutMs`.
    bool answersALaterLaunch(int timeoutMs = 20'000);

private:
    QProcessEnvironment m_environment;
    QString m_program;
};

// vono-local-stack as the run command starts it: a process of its own on a fixed port that signs
// the local account in without asking, as on a desktop nobody sits at. What it prints is kept.
class StackProcess : public PrintingProcess {
public:
    // `program` is vono-local-stack; true once it says it listens.
    bool start(const QString &program, quint16 port);
    // The code of the last "device registered: ..., pairing code XXXX-XXXX" line, which the run
    // command reads as well; empty until there is one.
    QString printedPairingCode();
};

// What the run command does on a private desktop before it starts the host: vono-local-sign-in
// takes the host's place for the sign-in's hand-off and stores the session in the keychain. The
// stack must approve sign-in itself (StackProcess does). `program` is vono-local-sign-in. The exit
// code (-1: it did not finish); what it printed goes to `printed`.
int signInAsTheRunCommandDoes(const QString &program, QByteArray *printed);

// Makes `browser` (vono-scripted-browser) the private desktop's web browser: xdg-open hands it
// http(s) URLs, and it gives the sign-in's vevezidu: redirect to `schemeHandler`, as a browser
// would to the desktop's handler. False, with why, when the desktop would not take it.
bool installScriptedBrowser(const QString &browser, const QString &schemeHandler, QString *why);

// What a process holds: threads, open descriptors, internet sockets other than listening ones
// ("tcp 127.0.0.1:41234 -> 127.0.0.1:27800 state 01"), and SysV shared memory segments it made
// that are still attached somewhere (its own or the X server's side of a shared-memory image).
struct HeldResources {
    int threads = 0;
    int descriptors = 0;
    QStringList inetSockets;
    int attachedSharedMemory = 0;

    static HeldResources of(qint64 pid);
    QString describe() const;
};

class LocalStack;
// A session the account library stored at an earlier launch, as vono-host-local's keychain holds
// it for the local stack's account: valid for `validFor` from now (negative: expired that long
// ago). The stack issued it then, so its relay takes the token (its refresh token is the test's
// to give the stack, or not).
void storeLocalSession(LocalStack &stack, const QString &token, const QString &refreshToken,
                       std::chrono::milliseconds validFor = std::chrono::hours(24));
// The stored session item's bytes as they are in the keychain; none when it cannot be read.
std::optional<QByteArray> storedLocalSession();

// The device the host registered once it is present on the relay; empty if none is within
// `timeoutMs`.
QString waitForPresentDevice(LocalStack &stack, int timeoutMs = 30'000);

// What a process has used so far: CPU seconds (user and system) and resident memory in MiB.
// With `reapedChildren`, the seconds of the programs it ran and waited for count too.
double cpuSeconds(qint64 pid, bool reapedChildren = false);
double residentMiB(qint64 pid);

// Chromium on the local stack's viewer page, with its DevTools page attached.
class Viewer {
public:
    bool open(const QUrl &stackOrigin);
    // Types the pairing code and presses Connect.
    bool connect(const QString &pairingCode);
    bool waitForVideo(int timeoutMs);
    // Frames the page's video element has shown so far.
    int framesShown();
    bool disconnect();
    QString state() { return m_page.text(QStringLiteral("state")); }
    // Ends the browser by force: no "bye", no closing handshake.
    void kill() { m_browser.kill(); }

    // The picture the video element shows, as the browser decoded it: its size and the average
    // colour of each region (in fractions of the picture). Read through a canvas in the page.
    struct Picture {
        QSize size;
        std::vector<QColor> colours;
    };
    std::optional<Picture> picture(const QList<QRectF> &regions);
    // The bounding box, in fractions of the picture, of the pixels inside `within` that are no
    // more than `tolerance` per channel from `colour`; none when fewer than `minimumPixels` are.
    std::optional<QRectF> find(QColor colour, int tolerance, QRectF within, int minimumPixels = 20);
    // Lays the page out for a window of `size` CSS pixels.
    bool setViewport(QSize size);
    // A left click as the mouse gives it on the video element, at the picture's point `fraction`.
    // False also when the picture moved on the page meanwhile (the bar above it re-flowed), as
    // the click may then have landed elsewhere.
    bool click(QPointF fraction);
    // Keys pressed and released on the page (lower-case letters, digits and spaces), which its
    // keyboard handling sends to the host.
    bool type(const QString &text);
    // The page's own controls, chosen as a person chooses them.
    QStringList displayChoices();
    bool chooseDisplay(int index);
    bool chooseQuality(const QString &preset);
    bool sendClipboard(const QString &text);
    QString clipboardPanelText();
    QString message() { return m_page.text(QStringLiteral("message")); }
    // Whether the session's controls (display, quality, "Disconnect") are on screen: the page
    // shows them while its control channel to the host is open, and sends input only then.
    bool controlsShown();
    bool waitForControls(int timeoutMs);
    // Saves what the page shows as `name`.png in `folder`.
    void saveScreenshot(const QString &folder, const QString &name);

    DevToolsPage &page() { return m_page; }
    quint16 devToolsPort() const { return quint16(m_browser.devToolsUrl().port()); }
    QString browserOutput() const { return m_browser.output(); }

private:
    ChromiumViewer m_browser;
    DevToolsPage m_page;
};

// Top-level windows of the private desktop as the window manager holds them.
namespace desktop {
// The geometry of the visible window titled `title` (its client area, in root coordinates);
// none when no such window is shown.
std::optional<QRect> windowGeometry(const QString &title);
// The visible windows of an application by its window class name (the X id and the geometry of
// each), popups and embedded windows included.
std::map<quint32, QRect> visibleWindows(const QString &windowClass);
// The system tray's panel (trayer's), where the icons are.
std::optional<QRect> trayPanel();
} // namespace desktop
