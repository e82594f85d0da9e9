// The dates of identity-service replies and of the deprecation header. A date the library
// accepts is one it can write back and read again as the same instant: a stored session holding
// it must stay readable at the next launch.
#include "FuzzSupport.h"

#include "HarbentAccount/HarbentDeprecationParser.h"
#include "HarbentAccount/HarbentJSON.h"

using namespace harbent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    if (const auto date = HarbentJSON::decodeDate(text)) {
        const QString written = HarbentJSON::encodeDate(*date);
        FUZZ_CHECK(written.size() == 24);
        const auto reread = HarbentJSON::decodeDate(written);
        FUZZ_CHECK(reread && *reread == *date);
    }
    if (const auto date = HarbentDeprecationParser::parseISO8601(text)) {
        const auto reread = HarbentJSON::decodeDate(HarbentJSON::encodeDate(*date));
        FUZZ_CHECK(reread && *reread == *date);
    }
    return 0;
}
