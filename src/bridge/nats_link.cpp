/*
 * The NATS client as the bridge's loop sees it: events from the mailbox, the texts of the room in
 * order and once each, and publishing one batch at a time.
 */
#include "nats_link.h"

#include "bridge_log.h"
#include "broker_text.h"
#include "log_form.h"
#include "nats_worker.h"
#include "run_identity.h"
#include "text_verdict.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

/* How often the site's position is kept in the cluster while it moves. */
constexpr uint64_t SAVE_EVERY_MS = 2000;
/* At closing, how long the JetStream thread is given to keep the position and end. */
constexpr int WORKER_END_MS = 300;

/* The NATS form of a name: MQTT's levels (/) become NATS's tokens (.); false with error set if it cannot. */
static bool NatsName(const std::string& name, bool levels, std::string* subject, std::string* error)
{
    if (name.find_first_of(levels ? " .*>" : " ./*>") != std::string::npos) {
        *error = "'" + name + "' cannot name a NATS subject: no spaces, '.', '*' or '>'" +
                 (levels ? "" : ", and no '/'");
        return false;
    }
    *subject = name;
    for (char& c : *subject)
        if (c == '/')
            c = '.';
    return true;
}

bool OpenNats(NatsLink* link, const BridgeArgs& args, const std::string& site, const std::string& password,
              TextQueue* toRelay, std::string* error)
{
    std::string siteToken;
    if (!NatsName(args.topic, true, &link->roomSubject, error) || !NatsName(site, false, &siteToken, error))
        return false;
    link->site = site;
    link->ownSubject = link->roomSubject + "." + site;
    link->liveSubject = link->roomSubject + "-live";
    link->stream = link->roomSubject;
    for (char& c : link->stream)
        if (c == '.')
            c = '_';
    link->replicas = args.brokers.size() >= 3 ? 3 : 1;
    link->runId = MakeRunId();
    link->toRelay = toRelay;
    link->mailbox.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link->mailbox.wake < 0 || natsOptions_Create(&link->options) != NATS_OK) {
        *error = std::string("cannot make the NATS client: ") + std::strerror(errno);
        return false;
    }
    if (!SetNatsOptions(link, args, password, error))
        return false;
    link->worker = std::thread(RunNatsWorker, link);
    return true;
}

int NatsSocket(const NatsLink* link)
{
    return link->mailbox.wake;
}

bool NatsUp(const NatsLink* link)
{
    return link->connected && link->ready;
}

uint64_t NatsIdleMs(const NatsLink* link, const TextQueue* toBroker, uint64_t now)
{
    uint64_t due = now + 1000; /* the holes, the position and the answers are looked at each second */
    bool waiting = !link->batch.empty() || QueuedTexts(toBroker) > 0;
    if (!link->inFlight && NatsUp(link) && waiting && link->retryAt < due)
        due = link->retryAt;
    if (!link->order.above.empty() && link->order.holeSince + ROOM_HOLE_MS < due)
        due = link->order.holeSince + ROOM_HOLE_MS;
    return due > now ? due - now : 0;
}

/* Hands the JetStream thread a task. */
static void Ask(NatsLink* link, NatsTask task)
{
    std::lock_guard<std::mutex> hold(link->mailbox.lock);
    link->mailbox.tasks.push_back(task);
    link->mailbox.changed.notify_all();
}

/* Says each kind of problem once, until the link has worked again. */
static void ReportProblem(NatsLink* link, const std::string& what)
{
    if (link->problems.size() >= NATS_PROBLEMS_SAID || !link->problems.insert(what).second)
        return;
    BridgeLog("the broker %s: %s; retrying", link->servers.c_str(), what.c_str());
}

/* Reads the stream from the watermark on (once the current scan ends, if one runs). */
static void ScanStream(NatsLink* link)
{
    if (link->scanning) {
        link->scanAgain = true;
        return;
    }
    link->scanning = true;
    link->scanAgain = false;
    Ask(link, {NatsTask::SCAN, link->order.watermark + 1});
}

/*
 * The site a subject names, its one token under the room's; empty when it names none a bridge
 * could have (the first such is reported), so that what the ledger keeps of a sender is bounded.
 */
static std::string SiteOfSubject(NatsLink* link, const std::string& subject)
{
    const std::string& room = link->roomSubject;
    if (subject.compare(0, room.size(), room) != 0 || subject.size() <= room.size() ||
        subject[room.size()] != '.')
        return "";
    std::string site = subject.substr(room.size() + 1);
    if (site.size() <= SITE_NAME_LIMIT && site.find('.') == std::string::npos)
        return site;
    if (!link->oddSubjectReported)
        BridgeLog(
            "dropped a text under a subject no site publishes to (more tokens, or a token longer than a "
            "site's name can be): %s",
            LogForm(subject.substr(0, room.size() + 1 + SITE_NAME_LIMIT)).c_str());
    link->oddSubjectReported = true;
    return "";
}

/* Whether a numbered batch from site is new (one without a number is taken as new). */
static bool IsNewBatch(NatsLink* link, const std::string& site, natsMsg* message)
{
    const char* runValue = nullptr;
    const char* number = nullptr;
    natsMsgHeader_Get(message, RUN_HEADER, &runValue);
    natsMsgHeader_Get(message, NUMBER_HEADER, &number);
    unsigned long long run = 0;
    unsigned long long count = ParseTextNumber(number);
    if (!ParseRunId(runValue, &run) || count == 0)
        return true;
    return IsNewFromSite(&link->ledger, site, run, count);
}

/*
 * A message under this site's own subject, stored at sequence: its texts are this site's own, but
 * another run's claim stored after this run's own means another bridge took the site's session.
 */
static void CheckClaim(NatsLink* link, natsMsg* message, uint64_t sequence)
{
    const char* run = nullptr;
    if (natsMsgHeader_Get(message, CLAIM_HEADER, &run) != NATS_OK || run == link->runId ||
        sequence <= link->claimedAt)
        return;
    link->takenOver = true;
    LogTakenOver("the broker " + link->where + " stored another run's claim after this one's (at " +
                     std::to_string(sequence) + ", this one's at " + std::to_string(link->claimedAt) +
                     "): another client joined as quillmoot-" + LogForm(link->site),
                 link->site);
}

/*
 * The texts of a message stored at sequence (each ends at a NUL) go to the relay, once each. The
 * sending site is the subject's last token (a site may publish to its own subject only); a batch
 * the stream stored twice (published again when its answer was lost) carries the same run id and
 * number.
 */
static void PassOn(NatsLink* link, const std::string& subject, natsMsg* message, uint64_t sequence)
{
    std::string site = SiteOfSubject(link, subject);
    if (site == link->site)
        CheckClaim(link, message, sequence);
    if (site.empty() || site == link->site || !IsNewBatch(link, site, message))
        return;
    const char* data = natsMsg_GetData(message);
    size_t size = static_cast<size_t>(natsMsg_GetDataLength(message));
    for (size_t at = 0; at < size;) {
        const void* nul = std::memchr(data + at, '\0', size - at);
        size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
        bool cut = false;
        std::string text = TextFromPayload(data + at, end - at, &cut);
        if (cut)
            BridgeLog("a text of %zu bytes from the broker was cut to the relay's %zu", end - at,
                      text.size());
        if (!text.empty())
            PushText(link->toRelay, std::move(text));
        at = end + 1;
    }
}

/* Keeps a message until the stream has been read; beyond the bound, the stream is read again instead. */
static void Hold(NatsLink* link, natsMsg* message)
{
    link->heldBytes += static_cast<size_t>(natsMsg_GetDataLength(message));
    link->held.push_back(message);
    if (link->heldBytes <= NATS_HELD_BYTES)
        return;
    for (natsMsg* dropped : link->held)
        natsMsg_Destroy(dropped);
    link->held.clear();
    link->heldBytes = 0;
    link->scanAgain = true;
}

/*
 * A message the stream's leader republished: passed in order, held, or dropped as seen. Once the
 * session is taken over the order stays where it is, which is where the next run goes on.
 */
static void TakeLiveMessage(NatsLink* link, natsMsg* message, uint64_t now)
{
    if (link->takenOver) {
        natsMsg_Destroy(message);
        return;
    }
    if (!link->ready || link->scanning) {
        Hold(link, message);
        return;
    }
    const char* subject = LastHeader(message, "Nats-Subject");
    const char* sequence = LastHeader(message, "Nats-Sequence");
    const char* previous = LastHeader(message, "Nats-Last-Sequence");
    if (subject != nullptr && sequence != nullptr && previous != nullptr) {
        uint64_t stored = std::strtoull(sequence, nullptr, 10);
        switch (TakeLive(&link->order, stored, subject, std::strtoull(previous, nullptr, 10), now)) {
            case ORDER_PASS:
                PassOn(link, subject, message, stored);
                break;
            case ORDER_HOLD:
                Hold(link, message);
                ScanStream(link);
                return;
            case ORDER_DROP:
                break;
        }
    }
    natsMsg_Destroy(message);
}

/* What was held while the stream was read goes through the order again. */
static void ReplayHeld(NatsLink* link, uint64_t now)
{
    std::deque<natsMsg*> held;
    held.swap(link->held);
    link->heldBytes = 0;
    for (natsMsg* message : held)
        TakeLiveMessage(link, message, now);
}

static void TakeScannedMessage(NatsLink* link, natsMsg* message)
{
    jsMsgMetaData* meta = nullptr;
    const char* subject = natsMsg_GetSubject(message);
    if (!link->takenOver && subject != nullptr && natsMsg_GetMetaData(&meta, message) == NATS_OK &&
        TakeScanned(&link->order, meta->Sequence.Stream, subject) == ORDER_PASS)
        PassOn(link, subject, message, meta->Sequence.Stream);
    jsMsgMetaData_Destroy(meta);
    natsMsg_Destroy(message);
}

/* The scan has ended: on success the watermark moves to where it read, and the held go on. */
static void FinishScan(NatsLink* link, const NatsEvent& event, uint64_t now)
{
    link->scanning = false;
    if (event.flag) {
        EndScan(&link->order, event.number, now);
        link->problems.clear();
    } else {
        link->scanAgain = true;
    }
    ReplayHeld(link, now);
    if (link->scanAgain)
        ScanStream(link);
}

static void TakeReady(NatsLink* link, const NatsEvent& event, uint64_t now)
{
    link->ready = true;
    link->problems.clear();
    StartOrder(&link->order, event.number);
    link->savedPosition = event.number;
    BridgeLog("connected to the broker %s (%s)", link->where.c_str(),
              event.flag ? "the session it kept" : "a new session");
    ReplayHeld(link, now);
    /* A kept position: what the room said since is read from the stream. */
    if (event.flag)
        ScanStream(link);
}

/* The stream's answer to the batch in flight. */
static void TakeAnswer(NatsLink* link, const NatsEvent& event, uint64_t now)
{
    if (!link->inFlight || event.number != link->batchNumber)
        return;
    link->inFlight = false;
    if (event.kind == NatsEvent::NOT_PUBLISHED) {
        ReportProblem(link, "a text was not stored: " + event.text);
        link->retryAt = now + TakePause(&link->pause);
        return;
    }
    link->batch.clear();
    link->problems.clear();
    ResetPause(&link->pause);
}

/*
 * The run this one took the session from has stopped: the texts the relay said before the claim
 * it heard too, and published or counted as undelivered, and those of the room it passed to the
 * relay came back to this one from there. They are dropped, so that the room has them once.
 */
static void DropHeardBeforeClaim(NatsLink* link, TextQueue* toBroker)
{
    size_t count = 0;
    std::string text;
    while (count < link->heardBeforeClaim && TakeText(toBroker, SIZE_MAX, &text))
        count++;
    if (count > 0)
        BridgeLog(
            "left %zu texts from the relay to the bridge this one took the session from, which heard them "
            "first",
            count);
}

static void Handle(NatsLink* link, NatsEvent& event, TextQueue* toBroker, uint64_t now)
{
    switch (event.kind) {
        case NatsEvent::CLAIMED:
            link->heardBeforeClaim = QueuedTexts(toBroker);
            break;
        case NatsEvent::HANDED_OVER:
            DropHeardBeforeClaim(link, toBroker);
            break;
        case NatsEvent::CONNECTED:
            link->where = event.text;
            if (link->ready && !link->connected) {
                BridgeLog("connected to the broker %s (the session it kept)", link->where.c_str());
                ScanStream(link); /* what was republished while away */
            }
            link->connected = true;
            break;
        case NatsEvent::DISCONNECTED:
            if (link->connected)
                BridgeLog("lost the broker %s: the connection was lost; reconnecting", link->where.c_str());
            link->connected = false;
            break;
        case NatsEvent::READY:
            TakeReady(link, event, now);
            break;
        case NatsEvent::PROBLEM:
            ReportProblem(link, event.text);
            break;
        case NatsEvent::LIVE:
            TakeLiveMessage(link, event.message, now);
            break;
        case NatsEvent::SCANNED:
            TakeScannedMessage(link, event.message);
            break;
        case NatsEvent::SCAN_DONE:
            FinishScan(link, event, now);
            break;
        case NatsEvent::STREAM_END:
            /* Stored a round ago and still not here: its republishing was lost. */
            if (link->ready && link->streamEnd > link->order.watermark && link->order.above.empty())
                ScanStream(link);
            link->streamEnd = event.number;
            break;
        case NatsEvent::PUBLISHED:
        case NatsEvent::NOT_PUBLISHED:
            TakeAnswer(link, event, now);
            natsMsg_Destroy(event.message);
            break;
    }
}

/*
 * Fills the batch from the queue: texts each ending in a NUL, up to the bound or one longer text.
 * Returns false when the queue had none.
 */
static bool FillBatch(NatsLink* link, TextQueue* toBroker)
{
    std::string text;
    while (TakeText(toBroker, link->batch.empty() ? SIZE_MAX : NATS_BATCH_BYTES - 1 - link->batch.size(),
                    &text)) {
        link->batch += text;
        link->batch += '\0';
        if (link->batch.size() >= NATS_BATCH_BYTES)
            break;
    }
    if (link->batch.empty())
        return false;
    link->batchNumber = link->nextNumber++;
    return true;
}

/* Publishes the batch, or a new one, when none is in flight and the room is reachable. */
static void Publish(NatsLink* link, TextQueue* toBroker, uint64_t now)
{
    if (!NatsUp(link) || link->inFlight || now < link->retryAt)
        return;
    if (link->batch.empty() && !FillBatch(link, toBroker))
        return;
    natsMsg* message = nullptr;
    natsStatus status = natsMsg_Create(&message, link->ownSubject.c_str(), nullptr, link->batch.data(),
                                       static_cast<int>(link->batch.size()));
    std::string number = std::to_string(link->batchNumber);
    if (status == NATS_OK)
        status = natsMsgHeader_Set(message, RUN_HEADER, link->runId.c_str());
    if (status == NATS_OK)
        status = natsMsgHeader_Set(message, NUMBER_HEADER, number.c_str());
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = NATS_PUBLISH_WAIT_MS;
    if (status == NATS_OK)
        status = js_PublishMsgAsync(link->js, &message, &options);
    natsMsg_Destroy(message);
    if (status == NATS_OK) {
        link->inFlight = true;
        link->publishedAt = now;
    } else if (status == NATS_MAX_PAYLOAD) {
        BridgeLog("%zu bytes of texts are more than the broker takes in one message: dropped",
                  link->batch.size());
        link->batch.clear();
    } else {
        ReportProblem(link, ExplainNats("cannot publish", status, 0));
        link->retryAt = now + TakePause(&link->pause);
    }
}

/* Keeps the watermark as the site's position now and then, while it moves. */
static void SavePosition(NatsLink* link, uint64_t now)
{
    if (!link->ready || link->order.watermark == link->savedPosition || now < link->saveAt)
        return;
    link->savedPosition = link->order.watermark;
    link->saveAt = now + SAVE_EVERY_MS;
    Ask(link, {NatsTask::SAVE, link->savedPosition});
}

void ServeNats(NatsLink* link, TextQueue* toBroker, uint64_t now)
{
    uint64_t count = 0;
    if (read(link->mailbox.wake, &count, sizeof count) < 0) {
        /* Nothing was posted since the last pass. */
    }
    std::deque<NatsEvent> events;
    {
        std::lock_guard<std::mutex> hold(link->mailbox.lock);
        events.swap(link->mailbox.events);
    }
    for (NatsEvent& event : events) {
        if (link->takenOver)
            natsMsg_Destroy(event.message); /* nothing more is passed, scanned or published */
        else
            Handle(link, event, toBroker, now);
    }
    if (link->takenOver)
        return;
    if (link->ready && !link->scanning && HoleOverdue(&link->order, now))
        ScanStream(link);
    /* An answer that never comes (lost with its node) counts as a refusal. */
    if (link->inFlight && now >= link->publishedAt + NATS_PUBLISH_WAIT_MS + 1000) {
        link->inFlight = false;
        link->retryAt = now;
    }
    Publish(link, toBroker, now);
    SavePosition(link, now);
}

void CloseNats(NatsLink* link)
{
    bool ended = false;
    natsConnection* connection = nullptr;
    {
        std::unique_lock<std::mutex> hold(link->mailbox.lock);
        if (link->ready)
            link->mailbox.tasks.push_back({NatsTask::LAST_SAVE, link->order.watermark});
        link->mailbox.closing = true;
        link->mailbox.changed.notify_all();
        ended = link->mailbox.changed.wait_for(hold, std::chrono::milliseconds(WORKER_END_MS),
                                               [link] { return link->mailbox.workerDone; });
        connection = link->mailbox.connection;
    }
    /* Closing the connection makes any call the JetStream thread still waits in return at once. */
    if (connection != nullptr)
        natsConnection_Close(connection);
    if (!ended) {
        std::unique_lock<std::mutex> hold(link->mailbox.lock);
        ended = link->mailbox.changed.wait_for(hold, std::chrono::milliseconds(WORKER_END_MS),
                                               [link] { return link->mailbox.workerDone; });
    }
    if (!ended) {
        /* Still in its first connection attempt: the process ends around it. */
        link->worker.detach();
        return;
    }
    link->worker.join();
    natsSubscription_Destroy(link->live);
    kvStore_Destroy(link->positions);
    jsCtx_Destroy(link->js);
    natsConnection_Destroy(connection);
    natsOptions_Destroy(link->options);
    for (NatsEvent& event : link->mailbox.events)
        natsMsg_Destroy(event.message);
    for (natsMsg* message : link->held)
        natsMsg_Destroy(message);
    /* libnats's own threads end too, briefly waited for. */
    nats_CloseAndWait(WORKER_END_MS);
}
