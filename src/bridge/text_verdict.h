/* The ledger's verdict on a numbered text from another site, with what the bridge says of it. */
#ifndef QUILLMOOT_TEXT_VERDICT_H
#define QUILLMOOT_TEXT_VERDICT_H

#include "sender_ledger.h"

#include <string>

/*
 * Whether the text numbered number in run from site is new, by the ledger; says once for each
 * sender that a number far behind its last was taken as new, and once that the ledger began to
 * forget senders.
 */
bool IsNewFromSite(SenderLedger* ledger, const std::string& site, unsigned long long run,
                   unsigned long long number);

#endif
