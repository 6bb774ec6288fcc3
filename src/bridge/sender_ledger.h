/*
 * Which texts from other bridges have been passed on already. Each bridge numbers what it
 * publishes 1, 2, 3 ... under an identity of its own run; the broker delivers each bridge's
 * texts in order, and a text it delivers again (after a lost connection) carries a number that
 * has been seen.
 */
#ifndef QUILLMOOT_SENDER_LEDGER_H
#define QUILLMOOT_SENDER_LEDGER_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

/* The ledger remembers this many senders, forgetting the one heard from longest ago beyond it. */
constexpr size_t LEDGER_SENDERS = 1024;

struct SenderLedger {
    struct Entry {
        uint64_t lastNumber;
        std::list<std::string>::iterator age;
    };
    std::unordered_map<std::string, Entry> senders;
    std::list<std::string> byAge; /* most recently heard first */
    size_t capacity = LEDGER_SENDERS;
};

/* True when the sender's text numbered number is new, and records it; false for one seen before. */
bool IsNewText(SenderLedger* ledger, const std::string& sender, uint64_t number);

#endif
