// The identity service's "Harbent-Deprecation" header, as raw header bytes: every notice read
// from it keeps the parser's promises, and the version comparison it feeds is a consistent order.
#include "FuzzSupport.h"

#include "HarbentAccount/HarbentDeprecationParser.h"
#include "Platform/Net/Net.h"

using namespace harbent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    platform::HttpResponse response{200, {{QByteArray("Harbent-Deprecation"), fuzz::bytes(data, size)}}, {}};
    for (const HarbentDeprecationNotice &notice : harbentDeprecationNotices(response)) {
        if (const auto *endpoint = notice.endpoint()) {
            if (endpoint->replacement) {
                const QUrl &url = *endpoint->replacement;
                FUZZ_CHECK(url.isValid() && !url.host().isEmpty());
                FUZZ_CHECK(url.scheme() == u"https" || url.scheme() == u"http");
            }
        } else if (const auto *client = notice.client()) {
            FUZZ_CHECK(!client->minVersion.isEmpty());
            const QString current = client->currentVersion.value_or(QStringLiteral("1.2.3"));
            FUZZ_CHECK(Semver::compare(client->minVersion, client->minVersion) == 0);
            FUZZ_CHECK(Semver::compare(client->minVersion, current) == -Semver::compare(current, client->minVersion));
        }
    }
    return 0;
}
