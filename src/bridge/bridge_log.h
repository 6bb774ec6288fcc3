/* The bridge's reports: one line each on standard error, about its links, never the texts. */
#ifndef QUILLMOOT_BRIDGE_LOG_H
#define QUILLMOOT_BRIDGE_LOG_H

/* Writes "quillmoot-bridge: " and the formatted line. */
void BridgeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
