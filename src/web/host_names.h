/* This machine's own names, which browsers may reach the gateway by without --host. */
#ifndef QUILLMOOT_HOST_NAMES_H
#define QUILLMOOT_HOST_NAMES_H

#include <string>
#include <vector>

/* This machine's own names: its host name, and its canonical name when that is found within a moment. */
std::vector<std::string> OwnHostNames();

#endif
