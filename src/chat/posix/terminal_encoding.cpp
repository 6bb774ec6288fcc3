/* UTF-8 into the locale's character set, with iconv, when that is not UTF-8 itself. */
#include "terminal_encoding.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

static const iconv_t NO_CONVERSION = reinterpret_cast<iconv_t>(-1);

/* The conversion from UTF-8 to the locale's character set, opened at the first use; NO_CONVERSION
 * when the locale is UTF-8 (or iconv knows no way there). */
static iconv_t ToTerminal()
{
    static bool opened = false;
    static iconv_t conversion = NO_CONVERSION;
    if (!opened) {
        opened = true;
        const char* codeset = nl_langinfo(CODESET);
        if (std::strcmp(codeset, "UTF-8") != 0)
            conversion = iconv_open((std::string(codeset) + "//TRANSLIT").c_str(), "UTF-8");
    }
    return conversion;
}

std::string InTerminalEncoding(const std::string& utf8)
{
    iconv_t conversion = ToTerminal();
    if (conversion == NO_CONVERSION)
        return utf8;
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    size_t done = 0;
    while (inLeft > 0) {
        char* outPtr = &out[done];
        size_t outLeft = out.size() - done;
        size_t result = iconv(conversion, &in, &inLeft, &outPtr, &outLeft);
        done = out.size() - outLeft;
        if (result != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else {
            /* A character with no form here: one '?' for the whole UTF-8 sequence. */
            out[done++] = '?';
            do
                ++in, --inLeft;
            while (inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
            if (done == out.size())
                out.resize(out.size() * 2);
        }
    }
    out.resize(done);
    return out;
}
