/* HOST[:PORT]: the host, and the port when one is given. */
#include "host_address.h"

#include <cstdlib>

bool ParseHostAddress(const std::string& address, unsigned short defaultPort, std::string* host,
                      unsigned short* port, std::string* error)
{
    size_t colon = address.rfind(':');
    *host = address.substr(0, colon);
    if (host->empty()) {
        *error = "no host in '" + address + "'";
        return false;
    }
    *port = defaultPort;
    if (colon == std::string::npos)
        return true;
    std::string digits = address.substr(colon + 1);
    if (!ParsePort(digits, port)) {
        *error = "bad port '" + digits + "' (1 to 65535)";
        return false;
    }
    return true;
}

bool ParsePort(const std::string& digits, unsigned short* port)
{
    long value = std::strtol(digits.c_str(), nullptr, 10);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        value < 1 || value > 65535)
        return false;
    *port = static_cast<unsigned short>(value);
    return true;
}
