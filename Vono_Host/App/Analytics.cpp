#include "Vono_Host/App/Analytics.h"

// Placeholder until the analytics client lands: every call does nothing.
namespace vono {

void Analytics::setup() {}
void Analytics::track(const QString &, const QVariantMap &) {}
void Analytics::identify(const QString &, const QVariantMap &) {}
void Analytics::configureAuthContext(const std::optional<QString> &, const std::optional<QString> &) {}
void Analytics::reset() {}
void Analytics::setOptedOut(bool) {}
QString Analytics::deviceDistinctID() { return {}; }

} // namespace vono
