#include "Vono_Host/App/HarbentAccountSessionReader.h"

#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"

namespace vono {

std::optional<HarbentAccountSessionSnapshot> HarbentAccountSessionReader::currentSession() const
{
    harbent::KeychainStorage storage(m_keychain, QString::fromLatin1(AppSlug), std::nullopt);
    const auto session = storage.getJSON<harbent::StoredSession>(harbent::KeychainStorage::Keys::session);
    if (!session)
        return std::nullopt;
    return HarbentAccountSessionSnapshot{session->hqs, session->account.harbentAccountId.raw,
                                         session->account.emailPrimary};
}

} // namespace vono
