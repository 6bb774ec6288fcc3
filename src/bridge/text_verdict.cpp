/* One judgement of repeats for every broker the bridge speaks to, and its reports. */
#include "text_verdict.h"

#include "bridge_log.h"
#include "log_form.h"

// Asks the ledger for a verdict and turns it into yes or no: only TEXT_REPEAT gives false, so a
// TEXT_FAR text is logged and still counts as new.
bool IsNewFromSite(SenderLedger* ledger, const std::string& site, unsigned long long run,
                   unsigned long long number)
{
    // Read before JudgeText, which may raise the count: the notice below needs the step from 0,
    // and later rises stay silent.
    size_t forgotten = ledger->forgotten;
    TextVerdict verdict = JudgeText(ledger, site, run, number);
    if (verdict == TEXT_FAR)
        BridgeLog("a text of the site %s came numbered %llu, far behind its last: taken as new, not as a "
                  "repeat (a forged number, or a sender that numbers wrong)",
                  LogForm(site).c_str(), number);
    if (forgotten == 0 && ledger->forgotten > 0)
        BridgeLog("heard from more than %zu sites: from now on the one heard from longest ago is forgotten "
                  "for each new one, and a repeat of its texts would be passed on again",
                  ledger->capacity);
    return verdict != TEXT_REPEAT;
}
