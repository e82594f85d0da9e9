/*
 * Each error case is built by a private constructor plus a named factory that sets only that
 * case's payload fields, then passes through finish() to cache the UTF-8 of errorDescription() as
 * the what() text. errorDescription() chooses its wording from the kind and those payload fields.
 * operator== compares the kind and every payload member, and leaves out the cached text.
 */
#include "HarbentAccount/HarbentError.h"

namespace harbent {

// Only the kind is set here. The status stays 0 and the detail, text and replacement stay empty
// until a factory fills the fields of its own case.
HarbentError::HarbentError(Kind kind) : m_kind(kind) {}

// Every factory fills the payload first and the cached what() text last, so the exception's
// message always matches errorDescription().
HarbentError HarbentError::finish(HarbentError error)
{
    error.m_what = error.errorDescription().toUtf8();
    return error;
}

// The status goes to m_status, which keychainFailure also uses. The optional code goes to
// m_detail, which errorDescription adds after a dash: serverError(503, "maintenance") reads
// "Server error (503 — maintenance).", and serverError(503) reads "Server error (503).".
HarbentError HarbentError::serverError(int status, std::optional<QString> code)
{
    HarbentError e(Kind::serverError);
    e.m_status = status;
    e.m_detail = std::move(code);
    return finish(std::move(e));
}

HarbentError HarbentError::malformedResponse(std::optional<QString> field)
{
    HarbentError e(Kind::malformedResponse);
    e.m_detail = std::move(field);
    return finish(std::move(e));
}

// The reason is stored in m_text, the same field that requiresUpgrade uses for its version and
// dpopUnavailable uses for its reason.
HarbentError HarbentError::authorizationFailed(QString reason)
{
    HarbentError e(Kind::authorizationFailed);
    e.m_text = std::move(reason);
    return finish(std::move(e));
}

HarbentError HarbentError::keychainFailure(qint32 status)
{
    HarbentError e(Kind::keychainFailure);
    e.m_status = status;
    return finish(std::move(e));
}

// The replacement URL is kept only for callers of replacement(). errorDescription ignores it, so
// the message is the same with or without one.
HarbentError HarbentError::clientKilled(std::optional<QUrl> replacement)
{
    HarbentError e(Kind::clientKilled);
    e.m_replacement = std::move(replacement);
    return finish(std::move(e));
}

HarbentError HarbentError::requiresUpgrade(QString minVersion)
{
    HarbentError e(Kind::requiresUpgrade);
    e.m_text = std::move(minVersion);
    return finish(std::move(e));
}

HarbentError HarbentError::dpopUnavailable(QString reason)
{
    HarbentError e(Kind::dpopUnavailable);
    e.m_text = std::move(reason);
    return finish(std::move(e));
}

// These cases carry no payload and every member keeps its default, so any two errors of one such
// case compare equal.
HarbentError HarbentError::notSignedIn()
{
    HarbentError e(Kind::notSignedIn);
    return finish(std::move(e));
}

HarbentError HarbentError::sessionExpired()
{
    HarbentError e(Kind::sessionExpired);
    return finish(std::move(e));
}

HarbentError HarbentError::networkUnavailable()
{
    HarbentError e(Kind::networkUnavailable);
    return finish(std::move(e));
}

HarbentError HarbentError::authorizationCancelled()
{
    HarbentError e(Kind::authorizationCancelled);
    return finish(std::move(e));
}

// Each case builds its text only from the fields its own factory set. For example,
// requiresUpgrade("2.1") reads "Please update to version 2.1 or later.", and
// keychainFailure(-25300) reads "Couldn't read your stored sign-in (-25300).".
QString HarbentError::errorDescription() const
{
    switch (m_kind) {
    case Kind::serverError:
        if (m_detail)
            return u"Server error (" + QString::number(m_status) + u" \u2014 " + *m_detail + u").";
        return u"Server error (" + QString::number(m_status) + u").";
    case Kind::malformedResponse:
        if (m_detail)
            return u"Couldn't read the server response (" + *m_detail + u").";
        return QStringLiteral("Couldn't read the server response.");
    case Kind::authorizationFailed:
        return u"Sign-in failed: " + m_text;
    case Kind::keychainFailure:
        return u"Couldn't read your stored sign-in (" + QString::number(m_status) + u").";
    case Kind::clientKilled:
        return QStringLiteral("This version is no longer supported. Please update.");
    case Kind::requiresUpgrade:
        return u"Please update to version " + m_text + u" or later.";
    case Kind::dpopUnavailable:
        return u"Device security key unavailable: " + m_text;
    case Kind::notSignedIn:
        return QStringLiteral("Sign in to continue.");
    case Kind::sessionExpired:
        return QStringLiteral("Your session expired. Please sign in again.");
    case Kind::networkUnavailable:
        return QStringLiteral("Can't reach the network. Try again.");
    case Kind::authorizationCancelled:
        return QStringLiteral("Sign-in was cancelled.");
    }
    // The switch names all eleven kinds, so this line is reached only for a value outside the
    // enumerators, and it yields an empty message.
    return {};
}

// m_what is left out of the comparison because finish() derives it from the members compared here.
bool HarbentError::operator==(const HarbentError &other) const
{
    // Factories set only their own case's payload, so comparing every member compares the case
    // and its payload.
    return m_kind == other.m_kind && m_status == other.m_status && m_detail == other.m_detail
        && m_text == other.m_text && m_replacement == other.m_replacement;
}

} // namespace harbent
