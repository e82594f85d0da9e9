#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace vono {

// What the host status service needs of sign-in: whether someone is signed in, their account
// id, and a token for the relay. The application adapts its sign-in service to it
// (App/HostStatusAdapters.h). Main thread only.
class SignedInAccount {
public:
    virtual ~SignedInAccount() = default;

    virtual bool isSignedIn() const = 0;
    virtual QString accountID() const = 0;
    // None when no token can be had, also once the sign-in service is gone.
    virtual QCoro::Task<std::optional<QString>> getIdToken(bool forceRefresh) = 0;
    // The relay refused the session as one it does not know (401): it is dead, so sign-in must
    // start over rather than the host showing a device nobody can reach.
    virtual void sessionRefused() = 0;
};

} // namespace vono
