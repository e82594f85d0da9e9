#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

// The authorization server's pages: the question a person answers before a code is issued, and
// the refusal of a request that must not get one.
namespace authorize_page {

// "Sign in to Vono Host as <account>" with Allow and Cancel, which post `request`'s parameters
// back to /authorize with "decision" set to "allow" or "cancel".
QByteArray consent(const QString &account, const QUrlQuery &request);
QByteArray refusal(const QString &why);
// What Allow leads to: the page hands `callback` (the app's redirect with the code) to the
// desktop, which starts the app, and asks /authorize/status until the app has exchanged `code`,
// then says the app is signed in and the tab can be closed.
QByteArray handOff(const QUrl &callback, const QString &code);

// The fields of an application/x-www-form-urlencoded body.
QUrlQuery formFields(const QByteArray &body);

} // namespace authorize_page
