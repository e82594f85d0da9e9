#pragma once

#include "HttpExchange.h"

#include <QString>

#include <optional>

// The rules by which the local stack serves its own origin only. It runs beside the user's
// browser, so any web page could send it requests: a page of another origin (or one reached by
// DNS rebinding, whose Host names another server) must not start invites, press Allow or open
// a socket that reaches the desktop.
namespace same_origin {

struct Refusal {
    int status = 0;
    QString why;
};

// Who may send a request that changes something.
enum class Sender {
    Anyone,  // the host's API: a JSON body, which another page cannot send without asking first
    OwnPage, // what the viewer page posts: JSON, and the page's Origin
    OwnForm, // the sign-in page's form: its Origin (the form's token is checked where it is read)
};

// What the stack answers instead of serving `request` on `port`, or nothing when it may be
// served. Checked for every request: the Host (127.0.0.1:port or localhost:port) and the
// Origin a browser sends (this origin, WebSocket upgrades included); for a request that is no
// GET, what `sender` needs.
std::optional<Refusal> check(const local_http::Request &request, quint16 port, bool upgrade, Sender sender);

// Whether `origin` (scheme, host and port, as a browser sends it) is the stack's own.
bool isOwnOrigin(const QByteArray &origin, quint16 port);

} // namespace same_origin
