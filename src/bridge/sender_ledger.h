/*
 * Which texts from other sites have been passed on already. Each bridge numbers what it publishes
 * 1, 2, 3 ... within a run of its own, named by a random run id; the broker delivers each site's
 * texts in order, and a text it delivers again (after a lost connection, a restart) carries a
 * number a little behind the latest. That, and only that, is a repeat: a number far from the last
 * one is a sender's fault or a forgery, and is taken as new.
 */
#ifndef QUILLMOOT_SENDER_LEDGER_H
#define QUILLMOOT_SENDER_LEDGER_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

/*
 * The ledger remembers this many senders (sites), forgetting one at a time the one heard from
 * longest ago. Each costs at most about 220 bytes (its name is at most 64): 3.5 MiB in all.
 */
constexpr size_t LEDGER_SENDERS = 16384;
/*
 * How far behind a sender's latest number a repeat can be: more than any broker keeps in flight
 * (at most 65,535) and what a busy site says between two saves of a broker's state.
 */
constexpr uint64_t REPEAT_WINDOW = 65536;

enum TextVerdict {
    TEXT_NEW,
    TEXT_REPEAT,
    TEXT_FAR /* new, but far behind what the sender sent last: the first such of each sender */
};

struct SenderLedger {
    struct Entry {
        uint64_t run;
        uint64_t lastNumber;
        bool farReported;
        std::list<const std::string*>::iterator age;
    };
    std::unordered_map<std::string, Entry> senders;
    std::list<const std::string*> byAge; /* the senders' names in the map, most recently heard first */
    size_t capacity = LEDGER_SENDERS;
    size_t forgotten = 0; /* senders forgotten to make room, in all */
};

/* Whether the sender's text numbered number in run is new, and records it when it is. */
TextVerdict JudgeText(SenderLedger* ledger, const std::string& sender, uint64_t run, uint64_t number);

#endif
