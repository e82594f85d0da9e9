#pragma once

#include "Vono_Host/Status/EssentialPermissions.h"
#include "Vono_Host/Status/SignedInAccount.h"

#include <QPointer>

namespace vono {

class AuthService;
class PermissionService;

// The sign-in and permission services as the host status service reads them. Each holds its
// service weakly: once it is gone, nobody is signed in and no token can be had, and the
// permissions are not what stops a session.

class AuthServiceAccount : public SignedInAccount {
public:
    explicit AuthServiceAccount(AuthService *auth);

    bool isSignedIn() const override;
    QString accountID() const override;
    QCoro::Task<std::optional<QString>> getIdToken(bool forceRefresh) override;
    // Signs out: the stored session goes, and the windows offer sign-in again.
    void sessionRefused() override;

private:
    QPointer<AuthService> m_auth;
};

class PermissionServiceEssentials : public EssentialPermissions {
public:
    explicit PermissionServiceEssentials(PermissionService *permissions);

    // Accessibility and Screen Recording, refreshed first.
    bool granted() override;

private:
    QPointer<PermissionService> m_permissions;
};

} // namespace vono
