#pragma once

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

// The authorization server's pages: the question a person answers before a code is issued, and
// the refusal of a request that must not get one.
namespace authorize_page {

// "Sign in to Vono Host as <account>" with Allow and Cancel, which post `request`'s parameters
// back to /authorize with "decision" set to "allow" or "cancel".
QByteArray consent(const QString &account, const QUrlQuery &request);
QByteArray refusal(const QString &why);

// The fields of an application/x-www-form-urlencoded body.
QUrlQuery formFields(const QByteArray &body);

} // namespace authorize_page
