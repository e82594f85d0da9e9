#pragma once

#include "RemoteViewer.h"
#include "FakeRelay.h"
#include "ReceiverWindow.h"

#include "Platform/Clipboard/QtClipboard.h"
#include "Platform/Clock/SystemClock.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/Defaults/SettingsDefaults.h"
#include "Platform/Display/DisplayServices.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/Log/CapturingLog.h"
#include "Platform/Net/QtNetSession.h"
#include "Platform/WebRTC/GstRTCPeerConnectionFactory.h"
#include "Vono_Host/Input/InputInjectionService.h"
#include "Vono_Host/Capture/ScreenCaptureService.h"
#include "Vono_Host/Session/SessionCoordinator.h"

#include <QJsonObject>
#include <QList>
#include <QRectF>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A whole host session with everything real but the relay: the coordinator over X11 capture and
// XTest input of the desktop it runs in (two monitors), the GStreamer engine, Qt networking and
// clipboard, INI defaults in HOME; the local fake relay; a headless browser (Chromium or Firefox)
// running the viewer page (the local stack's, with its test hooks on) as the viewer. Every monitor is covered by a ReceiverWindow of a known
// colour with a patch of another colour at a known place, so a picture can be told apart and
// input can be caught where it lands.
//
// Main thread only; needs the QApplication and a display. What the viewer sees and does comes
// back as "viewer_report" frames on the signalling socket; reports() keeps them in order.
class SessionRig {
public:
    inline static const QString SessionId = QStringLiteral("e2e-session");
    // The app session token the relay accepts: unique to the run, so a test can look for it in
    // what the host printed and find nothing else.
    inline static const QString Token = u"e2e-token-" + QUuid::createUuid().toString(QUuid::Id128);
    static constexpr int WaitMs = 30'000;

    explicit SessionRig(RemoteViewer::Browser browser = RemoteViewer::Browser::Chromium);
    ~SessionRig();
    SessionRig(const SessionRig &) = delete;
    SessionRig &operator=(const SessionRig &) = delete;

    // Shows one receiver per monitor, starts the relay and builds the coordinator. Empty when
    // all is well, else what is missing. With `ticking`, a small square on each monitor keeps
    // changing (see ReceiverWindow::setTicking); without, nothing on the desktop changes.
    QString prepare(bool ticking = true);
    // How often the ticking squares change (100 ms unless set).
    void setTickInterval(int intervalMs);
    // Starts the browser on the viewer page and waits until it joined the session's signalling.
    QString startViewer();
    // coordinator().start(SessionId), as an accepted invite does.
    void startSession();
    // Waits until ICE connected, the control channel opened and a frame was decoded.
    QString waitForRunningSession();
    // Ends whatever session runs and waits for the end.
    void endSession();

    vono::SessionCoordinator &coordinator() { return *m_coordinator; }
    vono::ScreenCaptureService &capture() { return m_capture; }
    vono::InputInjectionService &input() { return m_input; }
    platform::QtClipboard &clipboard() { return m_clipboard; }
    FakeRelay &relay() { return m_relay; }
    RemoteViewer &viewer() { return *m_viewer; }
    RemoteViewer::Browser browser() const { return m_browser; }

    // The monitors, left to right.
    const std::vector<platform::DisplayInfo> &displays() const { return m_displays; }
    const platform::DisplayInfo &display(quint32 id) const;
    ReceiverWindow &receiver(quint32 displayId);
    QColor colourOf(quint32 displayId) const;
    static QColor patchColour();
    // The patch of a monitor's receiver, in fractions of the monitor.
    QRectF patchOf(quint32 displayId) const;
    // The root-window pixel a position in fractions of a monitor's picture lands on.
    QPoint pointOn(quint32 displayId, QPointF fraction) const;

    // --- the viewer's side
    const std::vector<QJsonObject> &reports() const { return m_reports; }
    std::vector<QJsonObject> reports(const QString &event) const;
    // The host's system messages with this event name that arrived on the control channel.
    std::vector<QJsonObject> hostSystemMessages(const QString &event) const;
    bool command(const QJsonObject &command);
    // The viewer sends `message` on the control channel.
    bool sendControl(const QJsonObject &message);
    // The viewer sends `message` on the signalling socket.
    bool sendSignalFromViewer(const QJsonObject &message);
    // Average colours of regions (fractions) of the frame the viewer shows now, with its size.
    struct Sample {
        int width = 0;
        int height = 0;
        std::vector<QColor> colours;
    };
    std::optional<Sample> sample(const QList<QRectF> &regions);
    // Moves the pointer through the control channel until `receiver` sees it at the point: a
    // fresh window may miss the first events the server sends it.
    bool pointerArrives(quint32 displayId, QPointF fraction);

    // The host's log and the browser's output, for a failure message.
    QString diagnostics() const;
    // Every line the host wrote to its log, in order.
    QString hostLog() const;

    static bool waitUntil(const std::function<bool()> &done, int timeoutMs = WaitMs);
    static QString json(const QJsonObject &object);

private:
    void viewerFrame(const QString &sessionId, const QString &fromRole, const QString &text);

    platform::CapturingLog m_log;
    platform::Logger m_engineLogger{m_log, QStringLiteral("e2e"), QStringLiteral("webrtc-engine")};
    platform::SystemClock m_clock;
    platform::SettingsDefaults m_defaults;
    platform::FakeKeychain m_keychain;
    platform::SystemRandomSource m_random;
    platform::QtNetSession m_net;
    platform::QtClipboard m_clipboard;
    platform::DisplayServices m_desktop;
    vono::ScreenCaptureService m_capture;
    vono::InputInjectionService m_input;
    platform::GstRTCLibrary m_library;
    FakeRelay m_relay;
    std::vector<platform::DisplayInfo> m_displays;
    std::vector<std::unique_ptr<ReceiverWindow>> m_receivers; // as m_displays
    std::unique_ptr<vono::SessionCoordinator> m_coordinator;
    RemoteViewer::Browser m_browser;
    std::unique_ptr<RemoteViewer> m_viewer;
    std::vector<QJsonObject> m_reports;
    int m_nextSampleId = 1;
};
