// What the relay sends on the presence socket, one frame a line, through the relay client over
// fakes. A line "~" lets 21 s of virtual time pass (heartbeats, reconnection), "!" drops the
// connection, and a line starting with "#" arrives as a binary frame. Whatever arrives, the
// client only ever calls itself connected on a live socket.
#include "FuzzSupport.h"
#include "RelayTestSupport.h"

using namespace platform;
using namespace std::chrono_literals;
using State = vono::RelayClient::PresenceState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    RelayFixture f;
    f.client.openPresence(QStringLiteral("relay-dev"), []() -> QCoro::Task<QString> { co_return QStringLiteral("tok"); });
    FakeClock::flush();
    for (const QByteArray &line : fuzz::lines(data, size)) {
        FakeWebSocketTask &socket = *f.net.webSockets().back();
        if (line == "~") {
            f.clock.advance(21s);
        } else if (line == "!") {
            socket.fail(urlError(url_error::NetworkConnectionLost));
        } else if (line.startsWith('#')) {
            socket.deliverBinary(line.mid(1));
        } else {
            socket.deliverText(QString::fromUtf8(line));
        }
        FakeClock::flush();
        if (f.client.presenceState() == State::connected()) {
            const FakeWebSocketTask &live = *f.net.webSockets().back();
            FUZZ_CHECK(live.isResumed() && !live.isCancelled() && !live.failure());
        }
    }
    return 0;
}
