#include "Vono_Host/App/HarbentAccountSessionReader.h"

#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"

namespace vono {

namespace {

std::optional<HarbentAccountSessionSnapshot> snapshotOf(const std::optional<harbent::StoredSession> &session)
{
    if (!session)
        return std::nullopt;
    return HarbentAccountSessionSnapshot{session->hqs, session->account.harbentAccountId.raw,
                                         session->account.emailPrimary};
}

} // namespace

QCoro::Task<std::optional<HarbentAccountSessionSnapshot>> HarbentAccountSessionReader::readSession() const
{
    // The store lives in this frame; the keychain outlives the reader and so the wait.
    harbent::KeychainStorage storage(m_keychain, QString::fromLatin1(AppSlug), std::nullopt);
    co_return snapshotOf(
        co_await storage.getJSONAsync<harbent::StoredSession>(harbent::KeychainStorage::Keys::session));
}

} // namespace vono
