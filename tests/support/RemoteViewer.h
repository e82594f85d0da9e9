#pragma once

#include <QString>
#include <QUrl>

#include <memory>

// A headless browser that opens the viewer page as the remote viewer, in a fresh profile of its
// own; what the page sees comes back to the test over the relay's signalling socket.
class RemoteViewer {
public:
    enum class Browser { Chromium, Firefox };

    virtual ~RemoteViewer() = default;
    virtual bool start(const QUrl &page) = 0;
    // Ends the browser and every helper it spawned.
    virtual void stop() = 0;
    // What the browser wrote (console lines of the page included).
    virtual QString output() const = 0;
    // Whether the browser started and has not exited since.
    virtual bool running() const = 0;

    static std::unique_ptr<RemoteViewer> make(Browser browser);
    // The browser's path, empty when it is not installed.
    static QString executable(Browser browser);
    static QString name(Browser browser);
    // Empty when the browser can run here. Otherwise why not: the caller skips, except under CI,
    // where a missing browser is a failure.
    static QString unavailable(Browser browser);
    static bool requiredHere();
};
