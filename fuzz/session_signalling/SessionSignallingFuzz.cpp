// What the viewer, or anyone who can write to the session's signalling socket, sends: one frame
// a line, to a session coordinator over fakes. A line "~" lets a second of virtual time pass
// (the offer goes out 600 ms after "ready"), and a line starting with "#" arrives as a binary
// frame. The session ends cleanly on "bye" afterwards.
#include "SessionEnding.h"

using namespace session_test;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    SessionFixture f;
    f.start();
    f.peer().setOfferSdp(OfferSdp);
    for (const QByteArray &line : fuzz::lines(data, size)) {
        if (line == "~") {
            f.advance(1s);
        } else if (line.startsWith('#')) {
            f.socket().deliverBinary(line.mid(1));
        } else {
            f.socket().deliverText(QString::fromUtf8(line));
        }
        platform::FakeClock::flush();
    }
    fuzz::byeReleasesEverything(f);
    return 0;
}
