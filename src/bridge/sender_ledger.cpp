/* The numbers each sender has been heard with, for telling a repeated delivery from a new text. */
#include "sender_ledger.h"

bool IsNewText(SenderLedger* ledger, const std::string& sender, uint64_t number)
{
    auto found = ledger->senders.find(sender);
    if (found != ledger->senders.end()) {
        if (number <= found->second.lastNumber)
            return false;
        found->second.lastNumber = number;
        ledger->byAge.splice(ledger->byAge.begin(), ledger->byAge, found->second.age);
        return true;
    }
    if (ledger->senders.size() >= ledger->capacity) {
        ledger->senders.erase(ledger->byAge.back());
        ledger->byAge.pop_back();
    }
    ledger->byAge.push_front(sender);
    ledger->senders[sender] = SenderLedger::Entry{number, ledger->byAge.begin()};
    return true;
}
