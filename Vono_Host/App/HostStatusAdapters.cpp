/*
 * Presents AuthService and PermissionService to the status service through its SignedInAccount and
 * EssentialPermissions interfaces. Each adapter holds its service in a QPointer, so a destroyed
 * service reads as signed out, with no account ID, no token and permissions granted. Token fetch
 * and sign-out run in free coroutines that take the QPointer by value.
 */
#include "Vono_Host/App/HostStatusAdapters.h"

#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/App/PermissionService.h"

namespace vono {

namespace {

// Not a member coroutine: the adapter may go while the token is awaited.
QCoro::Task<std::optional<QString>> idTokenOf(QPointer<AuthService> auth, bool forceRefresh)
{
    if (!auth)
        co_return std::nullopt;
    co_return co_await auth->getIdToken(forceRefresh);
}

QCoro::Task<> signOutOf(QPointer<AuthService> auth)
{
    if (auth)
        co_await auth->signOut();
}

} // namespace

AuthServiceAccount::AuthServiceAccount(AuthService *auth) : m_auth(auth) {}

bool AuthServiceAccount::isSignedIn() const
{
    return m_auth && m_auth->isSignedIn();
}

QString AuthServiceAccount::accountID() const
{
    return m_auth ? m_auth->harbentAccountID() : QString();
}

QCoro::Task<std::optional<QString>> AuthServiceAccount::getIdToken(bool forceRefresh)
{
    return idTokenOf(m_auth, forceRefresh);
}

void AuthServiceAccount::sessionRefused()
{
    // The returned task is dropped: the sign-out runs on its own, and sessionRefused returns
    // before it ends.
    signOutOf(m_auth);
}

PermissionServiceEssentials::PermissionServiceEssentials(PermissionService *permissions) : m_permissions(permissions) {}

bool PermissionServiceEssentials::granted()
{
    // With no permission service, the permissions count as granted, so they never block a session.
    if (!m_permissions)
        return true;
    m_permissions->refresh();
    return m_permissions->hasAccessibility() && m_permissions->hasScreenRecording();
}

} // namespace vono
