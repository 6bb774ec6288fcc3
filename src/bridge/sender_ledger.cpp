/* The run and latest number each sender has been heard with, for telling a repeat from a new text. */
#include "sender_ledger.h"

/* Makes room for one more sender by forgetting the one heard from longest ago, when the ledger is full. */
static void MakeRoom(SenderLedger* ledger)
{
    if (ledger->senders.size() < ledger->capacity)
        return;
    const std::string* oldest = ledger->byAge.back();
    ledger->byAge.pop_back();
    ledger->senders.erase(*oldest);
    ++ledger->forgotten;
}

TextVerdict JudgeText(SenderLedger* ledger, const std::string& sender, uint64_t run, uint64_t number)
{
    auto found = ledger->senders.find(sender);
    if (found == ledger->senders.end()) {
        MakeRoom(ledger);
        found = ledger->senders.emplace(sender, SenderLedger::Entry{run, number, false, {}}).first;
        ledger->byAge.push_front(&found->first);
        found->second.age = ledger->byAge.begin();
        return TEXT_NEW;
    }
    SenderLedger::Entry& entry = found->second;
    ledger->byAge.splice(ledger->byAge.begin(), ledger->byAge, entry.age);
    TextVerdict verdict = TEXT_NEW;
    if (run == entry.run && number <= entry.lastNumber) {
        if (entry.lastNumber - number < REPEAT_WINDOW)
            return TEXT_REPEAT;
        verdict = entry.farReported ? TEXT_NEW : TEXT_FAR;
        entry.farReported = true;
    }
    entry.run = run;
    entry.lastNumber = number;
    return verdict;
}
