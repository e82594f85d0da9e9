#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The headless run's sign-in approval: on a private desktop nobody can press Allow, so the run
// makes a secret, hands it to the stack (--approve-sign-in) and to its own scripted browser
// through the environment, and the stack approves an authorization request at once only when
// the request carries it. Any other caller gets the Allow page, as in a normal run.
namespace sign_in_approval {

inline constexpr const char *Environment = "VONO_SIGN_IN_APPROVAL";
inline constexpr const char *Header = "Vono-Sign-In-Approval";
// Shorter secrets are refused: the run makes 64 hex digits.
inline constexpr qsizetype MinimumLength = 32;

// Compares in time that does not depend on where the two differ.
inline bool matches(QByteArrayView secret, QByteArrayView given)
{
    if (secret.size() < MinimumLength || secret.size() != given.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(secret[i] ^ given[i]);
    return difference == 0;
}

} // namespace sign_in_approval
