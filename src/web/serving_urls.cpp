/* The addresses people can open the chat page at: the listening address, or every interface's for 0.0.0.0. */
#include "serving_urls.h"

#include <algorithm>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
/* After the Winsock headers, whose types it uses. */
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

/* Adds the dotted form of an IPv4 address to addresses, once. */
static void AddAddress(const in_addr& address, std::vector<std::string>* addresses)
{
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr)
        return;
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end())
        addresses->push_back(text);
}

#ifdef _WIN32
/* The IPv4 addresses of the interfaces that are up, in the system's order; none when they cannot be listed. */
static std::vector<std::string> InterfaceAddresses()
{
    std::vector<std::string> addresses;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    /* The list may grow between the calls: a few tries, each with the size the last one asked for. */
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_INET, flags, nullptr, (IP_ADAPTER_ADDRESSES*)buffer.data(), &size);
    }
    if (result != NO_ERROR)
        return addresses;
    for (auto* adapter = (IP_ADAPTER_ADDRESSES*)buffer.data(); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp)
            continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next)
            if (unicast->Address.lpSockaddr->sa_family == AF_INET)
                AddAddress(((sockaddr_in*)unicast->Address.lpSockaddr)->sin_addr, &addresses);
    }
    return addresses;
}
#else
/* The IPv4 addresses of the interfaces that are up, in the system's order; none when they cannot be listed. */
static std::vector<std::string> InterfaceAddresses()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP))
            AddAddress(((sockaddr_in*)entry->ifa_addr)->sin_addr, &addresses);
    freeifaddrs(list);
    return addresses;
}
#endif

std::string ServingUrls(const std::string& scheme, const std::string& listenAddress, unsigned short port)
{
    std::vector<std::string> addresses;
    if (listenAddress == "0.0.0.0")
        addresses = InterfaceAddresses();
    if (addresses.empty())
        addresses.push_back(listenAddress);
    std::string urls;
    for (const std::string& address : addresses)
        urls += (urls.empty() ? "" : " ") + scheme + "://" + address + ":" + std::to_string(port) + "/";
    return urls;
}
