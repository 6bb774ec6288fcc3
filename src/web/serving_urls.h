/* The addresses people can open the chat page at, as the gateway prints them when it starts. */
#ifndef QUILLMOOT_SERVING_URLS_H
#define QUILLMOOT_SERVING_URLS_H

#include <string>

/*
 * The page's URLs, by scheme (http or https), for a gateway listening on listenAddress:port, separated by spaces: for 0.0.0.0,
 * one for each IPv4 address of this machine's interfaces that are up; for any other address, that
 * one. When the interfaces cannot be listed, the listening address itself.
 */
std::string ServingUrls(const std::string& scheme, const std::string& listenAddress, unsigned short port);

#endif
