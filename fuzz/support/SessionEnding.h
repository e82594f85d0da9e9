#pragma once

#include "FuzzSupport.h"
#include "SessionTestSupport.h"

namespace fuzz {

// After the viewer's "bye", and once capture has finished whatever it was doing, the session
// that ended grabs nothing and has no input bound, whatever came before.
inline void byeReleasesEverything(session_test::SessionFixture &f)
{
    f.socket().deliverText(QStringLiteral(R"({"type":"bye"})"));
    f.screenCapture.setCompletesLater(false);
    f.completeCapture();
    if (f.coordinator->state() != session_test::State::ended())
        return; // the socket was already gone: the session ended another way, or not at all
    FUZZ_CHECK(f.nothingCaptures());
    FUZZ_CHECK(!f.input->activeDisplayId().has_value());
}

} // namespace fuzz
