/* Addresses on command lines: the host and the port of "HOST:PORT". */
#include "host_port.h"

bool ParsePort(const std::string& digits, unsigned short* port)
{
    // Five digits at most keep the sum below within 99999, so it cannot overflow. Leading zeros
    // count too: "00080" is 80, "000080" is refused.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = 0;
    for (char digit : digits)
        value = value * 10 + (unsigned long)(digit - '0');
    if (value < 1 || value > 65535)
        return false;
    *port = (unsigned short)value;
    return true;
}

std::string SplitHostPort(const std::string& address, std::string* host, unsigned short* port)
{
    size_t colon = address.rfind(':');
    *host = address.substr(0, colon);
    // Only an empty host is refused here, as in ":80"; its characters are not checked.
    if (host->empty())
        return "no host in '" + address + "'";
    if (colon == std::string::npos)
        return "";
    std::string digits = address.substr(colon + 1);
    if (!ParsePort(digits, port))
        return "bad port '" + digits + "' (1 to 65535)";
    return "";
}
