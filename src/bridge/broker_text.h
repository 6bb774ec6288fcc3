/* What a message from the broker becomes as a text for the relay. */
#ifndef QUILLMOOT_BROKER_TEXT_H
#define QUILLMOOT_BROKER_TEXT_H

#include <cstddef>
#include <string>

/*
 * The text a payload carries, as the relay would take it from one read: up to its first NUL, and
 * no longer than the relay reads at once. *cut is set when the payload was longer than that.
 */
std::string TextFromPayload(const char* payload, size_t size, bool* cut);

/* The text's number from its property value: decimal digits, from 1; 0 when it is not one. */
unsigned long long ParseTextNumber(const char* value);

/* A run id from its property value: 16 hex digits; false when it is not one. */
bool ParseRunId(const char* value, unsigned long long* run);

#endif
