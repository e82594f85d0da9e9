// What the viewer sends on the "vono-input" control channel, one message a line, to a running
// session coordinator over fakes whose capture starts and stops complete only when told: a line
// "+" completes the oldest waiting capture step, "~" lets a second of virtual time pass, and a
// line starting with "#" arrives as a binary message. Afterwards "bye" ends the session, and
// nothing may still capture or be bound, whatever was in flight.
#include "SessionEnding.h"

using namespace session_test;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    SessionFixture f;
    f.start();
    f.peer().setOfferSdp(OfferSdp);
    f.openChannel();
    f.screenCapture.setCompletesLater(true);
    for (const QByteArray &line : fuzz::lines(data, size)) {
        if (line == "+") {
            f.screenCapture.completeNext();
        } else if (line == "~") {
            f.advance(1s);
        } else if (line.startsWith('#')) {
            f.channel().fireMessage(platform::RTCDataBuffer{line.mid(1), true});
        } else {
            f.channel().fireMessage(platform::RTCDataBuffer{line, false});
        }
        platform::FakeClock::flush();
    }
    fuzz::byeReleasesEverything(f);
    return 0;
}
