/* The bridge's reports: one line each on standard error, about its links, never the texts. */
#ifndef QUILLMOOT_BRIDGE_LOG_H
#define QUILLMOOT_BRIDGE_LOG_H

#include <string>

/* Writes "quillmoot-bridge: " and the formatted line. */
void BridgeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

/*
 * Says that another bridge took this site's session (how: what showed it, ending in the name the
 * other joined as), and that this one stops rather than take it back.
 */
void LogTakenOver(const std::string& how, const std::string& site);

#endif
