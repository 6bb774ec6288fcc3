/* HOST[:PORT]: the host, checked, and the port when one is given. */
#include "host_address.h"

#include <cstdlib>

/* True when text is digits and dots alone, as an address in numbers is. */
static bool IsNumbersAndDots(const std::string& text)
{
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

/* What is wrong with a host that IsHost refuses, in one line. */
static std::string HostError(const std::string& host)
{
    if (IsNumbersAndDots(host))
        return "bad IPv4 address '" + host + "' (four numbers 0 to 255, without leading zeros)";
    return "bad host name '" + host + "' (letters, digits, '-', '_' and dots)";
}

bool ParseHostAddress(const std::string& address, unsigned short defaultPort, std::string* host,
                      unsigned short* port, std::string* error)
{
    // With no colon, rfind gives npos and the whole address becomes the host. Otherwise the last
    // colon divides it: "a:b:80" gives the host "a:b", which IsHost refuses for its colon.
    size_t colon = address.rfind(':');
    *host = address.substr(0, colon);
    if (host->empty() || !IsHost(*host)) {
        *error = host->empty() ? "no host in '" + address + "'" : HostError(*host);
        return false;
    }
    *port = defaultPort;
    if (colon == std::string::npos)
        return true;
    // A colon with nothing after it leaves digits empty, which ParsePort refuses; the default port
    // stands in only when there is no colon.
    std::string digits = address.substr(colon + 1);
    if (!ParsePort(digits, port)) {
        *error = "bad port '" + digits + "' (1 to 65535)";
        return false;
    }
    return true;
}

bool ParsePort(const std::string& digits, unsigned short* port)
{
    // strtol would skip leading blanks, take a sign and stop at the first other character, so the
    // value counts only once the tests below have passed.
    long value = std::strtol(digits.c_str(), nullptr, 10);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        value < 1 || value > 65535)
        return false;
    *port = static_cast<unsigned short>(value);
    return true;
}

bool IsIpv4Address(const std::string& text)
{
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The fourth number takes all that remains, so "1.2.3.4.5" leaves "4.5", refused for its
        // dot.
        size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos)
            return false;
        std::string number = text.substr(start, end - start);
        if (number.empty() || number.size() > 3 ||
            number.find_first_not_of("0123456789") != std::string::npos ||
            (number.size() > 1 && number[0] == '0') || std::atoi(number.c_str()) > 255)
            return false;
        start = end + 1;
    }
    return true;
}

bool IsHost(const std::string& text)
{
    if (IsIpv4Address(text))
        return true;
    return !text.empty() && text[0] != '.' && !IsNumbersAndDots(text) &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
               std::string::npos;
}
