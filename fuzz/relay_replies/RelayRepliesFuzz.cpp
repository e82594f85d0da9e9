// The relay's HTTP replies to device registration and to the ICE server request, through the
// relay client over fakes. The first line names the call and the status ("register 200",
// "ice 503"); the rest is the body. A reply is read or refused with a HostError, nothing else.
#include "FuzzSupport.h"
#include "RelayTestSupport.h"
#include "tests/support/Await.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto [head, body] = fuzz::headAndRest(fuzz::bytes(data, size));
    const QList<QByteArray> words = head.split(' ');
    const bool ice = words.value(0) == "ice";
    bool numeric = false;
    const int parsed = words.value(1).toInt(&numeric);
    const int status = numeric ? parsed : 200;

    RelayFixture f;
    f.net.enqueue(HttpResponse{status, {}, body});
    try {
        if (ice) {
            const QList<RTCIceServer> servers = vono_test::await(f.client.fetchIceServers(QStringLiteral("t"), true));
            FUZZ_CHECK(status == 200);
            (void)servers;
        } else {
            const QString id = vono_test::await(f.client.registerDeviceIfNeeded(
                QStringLiteral("Desk"), QStringLiteral("t"), QStringLiteral("LOCAL"), QStringLiteral("ha_1")));
            FUZZ_CHECK(status == 200);
            FUZZ_CHECK(f.defaults.string(QString::fromLatin1(vono::RelayClient::RelayDeviceIDKey)) == id);
        }
    } catch (const vono::RelayClient::RelayError &error) {
        FUZZ_CHECK(status != 200 && error.status() == status);
    } catch (const vono::HostError &) {
        FUZZ_CHECK(status == 200);
    }
    return 0;
}
