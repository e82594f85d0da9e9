// The strict UTF-8 decoder that every binary frame from a remote party goes through, checked
// against a plain reading of the well-formed byte sequences (Unicode, table 3-7): it takes
// exactly those, and the text it gives is the bytes again.
#include "FuzzSupport.h"

#include "Platform/Core/Utf8.h"

namespace {

bool wellFormed(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            length = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            length = 3;
            if (b == 0xe0)
                low = 0xa0; // overlong
            if (b == 0xed)
                high = 0x9f; // surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
            length = 4;
            if (b == 0xf0)
                low = 0x90; // overlong
            if (b == 0xf4)
                high = 0x8f; // past U+10FFFF
        } else {
            return false;
        }
        if (n - i < length)
            return false;
        if (p[i + 1] < low || p[i + 1] > high)
            return false;
        for (int k = 2; k < length; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xbf)
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = fuzz::bytes(data, size);
    const std::optional<QString> text = platform::strictUtf8(bytes);
    FUZZ_CHECK(text.has_value() == wellFormed(bytes));
    if (text) {
        // A byte order mark at the start is dropped, as decoders do; nothing else changes.
        const QByteArray bom("\xef\xbb\xbf");
        const QByteArray expected = bytes.startsWith(bom) ? bytes.mid(bom.size()) : bytes;
        FUZZ_CHECK(text->toUtf8() == expected);
    }
    return 0;
}
