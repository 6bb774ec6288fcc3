/* Outside bytes in a form that is safe in a log: printable ASCII, everything else escaped. */
#include "log_form.h"

std::string LogForm(const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string form;
    form.reserve(bytes.size());
    for (char c : bytes) {
        unsigned char byte = (unsigned char)c;
        if (byte == '\\') {
            form += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            form.push_back(c);
        } else {
            form += "\\x";
            form.push_back(hex[byte >> 4]);
            form.push_back(hex[byte & 0xF]);
        }
    }
    return form;
}
