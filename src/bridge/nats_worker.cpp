/* libnats's callbacks and the JetStream thread: joining the room, reading the stream, the position. */
#include "nats_worker.h"

#include "broker_text.h"

#include <chrono>
#include <cstdlib>
#include <unistd.h>

constexpr int64_t NS_PER_MS = 1000000;
/* The stream's bound on disk, besides its age. */
constexpr int64_t STREAM_BYTES = 1ll << 30;
/* How often the stream's end is looked up, to find a text stored whose republishing was lost. */
constexpr uint64_t STREAM_END_EVERY_MS = 5000;
/* A scan that hears nothing for this long has failed. */
constexpr int64_t SCAN_SILENCE_MS = 5000;

void PostNatsEvent(NatsLink* link, NatsEvent event)
{
    {
        std::lock_guard<std::mutex> hold(link->mailbox.lock);
        link->mailbox.events.push_back(std::move(event));
    }
    uint64_t one = 1;
    if (write(link->mailbox.wake, &one, sizeof one) < 0) {
        /* The counter is full only when the loop has not read for 2^64 events: nothing to add. */
    }
}

std::string ExplainNats(const char* what, natsStatus status, int jetStreamError)
{
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last); /* libnats keeps it per thread */
    std::string why =
        last == status && detail != nullptr && *detail != '\0' ? detail : natsStatus_GetText(status);
    /* libnats puts where in its source it failed first: "(conn.c:733): ". */
    size_t source = why.find("): ");
    if (!why.empty() && why[0] == '(' && source != std::string::npos)
        why.erase(0, source + 3);
    return std::string(what) + ": " + why +
           (jetStreamError != 0 ? " (JetStream error " + std::to_string(jetStreamError) + ")" : "");
}

const char* LastHeader(natsMsg* message, const char* key)
{
    const char** values = nullptr;
    int count = 0;
    if (natsMsgHeader_Values(message, key, &values, &count) != NATS_OK || count == 0)
        return nullptr;
    const char* last = values[count - 1]; /* the array is ours, the strings the message's */
    std::free(static_cast<void*>(values));
    return last;
}

/* The URL of the server the connection is on, empty while it is on none. */
static std::string ConnectedUrl(natsConnection* connection)
{
    char url[256] = "";
    natsConnection_GetConnectedUrl(connection, url, sizeof url);
    return url;
}

static void OnConnected(natsConnection* connection, void* closure)
{
    PostNatsEvent(static_cast<NatsLink*>(closure),
                  {NatsEvent::CONNECTED, nullptr, 0, ConnectedUrl(connection)});
}

static void OnDisconnected(natsConnection*, void* closure)
{
    PostNatsEvent(static_cast<NatsLink*>(closure), {NatsEvent::DISCONNECTED, nullptr, 0, ""});
}

static void OnError(natsConnection*, natsSubscription*, natsStatus status, void* closure)
{
    PostNatsEvent(static_cast<NatsLink*>(closure),
                  {NatsEvent::PROBLEM, nullptr, 0, natsStatus_GetText(status)});
}

static void OnLive(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    PostNatsEvent(static_cast<NatsLink*>(closure), {NatsEvent::LIVE, message, 0, ""});
}

/*
 * The stream's answer to a batch: stored (once, or again), or not, with why. The message goes
 * with it to the loop, which frees it: libnats may answer on its own thread before the loop's
 * call that published the message has returned, and that call reads the message.
 */
static void OnPublished(jsCtx*, natsMsg* message, jsPubAck*, jsPubAckErr* failure, void* closure)
{
    const char* number = nullptr;
    natsMsgHeader_Get(message, NUMBER_HEADER, &number);
    NatsEvent event{failure == nullptr ? NatsEvent::PUBLISHED : NatsEvent::NOT_PUBLISHED, message,
                    ParseTextNumber(number), ""};
    if (failure != nullptr)
        event.text = failure->ErrText != nullptr ? failure->ErrText : natsStatus_GetText(failure->Err);
    PostNatsEvent(static_cast<NatsLink*>(closure), event);
}

/* The pause before libnats tries the nodes again, after each round of them: growing, up to 10 s. */
static int64_t ReconnectDelay(natsConnection*, int attempts, void*)
{
    int64_t pause = 200ll << (attempts < 6 ? attempts : 6);
    return pause < 10000 ? pause : 10000;
}

bool SetNatsOptions(NatsLink* link, const BridgeArgs& args, const std::string& password, std::string* error)
{
    std::vector<std::string> urls;
    for (const BrokerAddress& node : args.brokers)
        urls.push_back("nats://" + node.host + ":" + std::to_string(node.port));
    std::vector<const char*> list;
    for (const std::string& url : urls) {
        list.push_back(url.c_str());
        link->servers += (link->servers.empty() ? "" : ",") + url;
    }
    natsOptions* o = link->options;
    natsStatus status = natsOptions_SetServers(o, list.data(), static_cast<int>(list.size()));
    std::string name = "quillmoot-" + link->site;
    if (status == NATS_OK)
        status = natsOptions_SetName(o, name.c_str());
    if (status == NATS_OK && !args.user.empty())
        status = natsOptions_SetUserInfo(o, args.user.c_str(), password.empty() ? nullptr : password.c_str());
    if (status == NATS_OK && !args.tlsCa.empty())
        status = natsOptions_LoadCATrustedCertificates(o, args.tlsCa.c_str());
    if (status == NATS_OK && !args.tlsCa.empty())
        status = natsOptions_SetSecure(o, true);
    natsOptions_SetTimeout(o, 1000);
    natsOptions_SetPingInterval(o, 5000);
    natsOptions_SetMaxPingsOut(o, 2);
    natsOptions_SetMaxReconnect(o, -1);
    natsOptions_SetSendAsap(o, true);
    natsOptions_SetCustomReconnectDelay(o, ReconnectDelay, link);
    natsOptions_SetDisconnectedCB(o, OnDisconnected, link);
    natsOptions_SetReconnectedCB(o, OnConnected, link);
    natsOptions_SetErrorHandler(o, OnError, link);
    if (status != NATS_OK)
        *error = ExplainNats("cannot set up the NATS client", status, 0);
    return status == NATS_OK;
}

/* The stream's last sequence; false with failure set when it cannot be looked up. */
static bool StreamEnd(NatsLink* link, uint64_t* end, jsErrCode* code, std::string* failure)
{
    jsStreamInfo* info = nullptr;
    natsStatus status = js_GetStreamInfo(&info, link->js, link->stream.c_str(), nullptr, code);
    if (status == NATS_OK)
        *end = info->State.LastSeq;
    else
        *failure = ExplainNats(("cannot look up the stream " + link->stream).c_str(), status, *code);
    jsStreamInfo_Destroy(info);
    return status == NATS_OK;
}

/* Makes the room's stream, republishing what it stores, when the cluster has none yet. */
static bool EnsureStream(NatsLink* link, std::string* failure)
{
    uint64_t end = 0;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (StreamEnd(link, &end, &code, failure))
        return true;
    if (code != JSStreamNotFoundErr)
        return false;
    std::string subjects = link->roomSubject + ".>";
    std::string republished = link->liveSubject + ".>";
    const char* subjectList[] = {subjects.c_str()};
    jsRePublish republish = {subjects.c_str(), republished.c_str(), false};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = link->stream.c_str();
    config.Subjects = subjectList;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = link->replicas;
    config.MaxAge = NATS_KEEP_S * 1000 * NS_PER_MS;
    config.MaxBytes = STREAM_BYTES;
    config.RePublish = &republish;
    jsStreamInfo* info = nullptr;
    natsStatus status = js_AddStream(&info, link->js, &config, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status == NATS_OK || code == JSStreamNameExistErr)
        return true;
    *failure = ExplainNats(("cannot make the stream " + link->stream).c_str(), status, code);
    return false;
}

/* Binds the bucket of the sites' positions, making it when the cluster has none yet. */
static bool EnsurePositions(NatsLink* link, std::string* failure)
{
    std::string bucket = link->stream + "_sites";
    natsStatus status = js_KeyValue(&link->positions, link->js, bucket.c_str());
    if (status == NATS_NOT_FOUND) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = bucket.c_str();
        config.Replicas = link->replicas;
        config.StorageType = js_FileStorage;
        status = js_CreateKeyValue(&link->positions, link->js, &config);
    }
    if (status != NATS_OK)
        *failure = ExplainNats(("cannot use the bucket " + bucket).c_str(), status, 0);
    return status == NATS_OK;
}

/* Waits up to ms for a task or the closing; false when there is neither. */
static bool TakeTask(NatsLink* link, uint64_t ms, NatsTask* task, bool* closing)
{
    std::unique_lock<std::mutex> hold(link->mailbox.lock);
    link->mailbox.changed.wait_for(hold, std::chrono::milliseconds(ms),
                                   [link] { return link->mailbox.closing || !link->mailbox.tasks.empty(); });
    *closing = link->mailbox.closing;
    if (link->mailbox.tasks.empty())
        return false;
    *task = link->mailbox.tasks.front();
    link->mailbox.tasks.pop_front();
    return true;
}

/* A site's kept position, and the run that keeps it while it goes on (empty: none goes on). */
struct KeptPosition {
    bool kept = false;
    uint64_t position = 0;
    std::string run;
};

/*
 * Reads the site's kept position: "POSITION RUN" while a run goes on, "POSITION" where one ended.
 * Returns false with failure set when it cannot be read (none kept is no failure).
 */
static bool ReadPosition(NatsLink* link, KeptPosition* kept, std::string* failure)
{
    kvEntry* entry = nullptr;
    natsStatus status = kvStore_Get(&entry, link->positions, link->site.c_str());
    kept->kept = status == NATS_OK;
    if (kept->kept) {
        char* rest = nullptr;
        kept->position = std::strtoull(kvEntry_ValueString(entry), &rest, 10);
        kept->run = *rest == ' ' ? std::string(rest + 1).substr(0, 16) : "";
    }
    kvEntry_Destroy(entry);
    if (status != NATS_OK && status != NATS_NOT_FOUND)
        *failure = ExplainNats("cannot read this site's position", status, 0);
    return status == NATS_OK || status == NATS_NOT_FOUND;
}

/*
 * Claims the site's session for this run: a message without texts under the site's own subject,
 * carrying the run id. The stream is what every bridge of the room already reads whole and in
 * order through the loss of a node (the room's order fills each hole from it), and its leader
 * numbers each claim once: the run whose claim is stored last has the session, and one that meets
 * a later claim than its own stops. A reconnection or a node's failover goes on in the same run,
 * which claims nothing more; a claim stored twice (its answer lost) is the same run's. It costs a
 * message a start and nothing while running. A revision check on the position's key would tell a
 * run only when it next keeps its position (seconds later; in a quiet room, never), and an expected
 * last sequence on each publish refuses as well a batch stored already whose answer was lost.
 * Returns false with failure set.
 */
static bool Claim(NatsLink* link, std::string* failure)
{
    natsMsg* message = nullptr;
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = natsMsg_Create(&message, link->ownSubject.c_str(), nullptr, nullptr, 0);
    if (status == NATS_OK)
        status = natsMsgHeader_Set(message, CLAIM_HEADER, link->runId.c_str());
    if (status == NATS_OK)
        status = js_PublishMsg(&ack, link->js, message, nullptr, &code);
    if (status == NATS_OK) {
        link->claimedAt = ack->Sequence;
        PostNatsEvent(link, {NatsEvent::CLAIMED, nullptr, 0, ""});
    } else {
        *failure = ExplainNats("cannot claim this site's session", status, code);
    }
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(message);
    return status == NATS_OK;
}

/*
 * Waits, after the claim, for the run that kept the position to end: one that goes on meets the
 * claim, stops, and keeps where it stopped (without its run), so that the site passes each text
 * once across the two (HANDED_OVER); one that ended without saying so (killed, or its node lost)
 * is waited for NATS_HANDOVER_MS, and its last kept position taken. Returns at once when the link
 * closes.
 */
static void AwaitHandover(NatsLink* link, KeptPosition* kept)
{
    NatsTask task{};
    bool closing = false;
    bool waiting = !kept->run.empty();
    for (uint64_t waited = 0; !kept->run.empty() && waited < NATS_HANDOVER_MS && !closing; waited += 100) {
        TakeTask(link, 100, &task, &closing); /* no task comes before the room is joined */
        KeptPosition now;
        std::string failure; /* a node lost meanwhile: the last read stands */
        if (ReadPosition(link, &now, &failure) && now.kept)
            *kept = now;
    }
    if (waiting && kept->run.empty())
        PostNatsEvent(link, {NatsEvent::HANDED_OVER, nullptr, 0, ""});
}

/*
 * Joins the room: the stream and the positions, the subscription to what the stream republishes,
 * the position to start from (the kept one, else the stream's end, read after subscribing so that
 * nothing falls between), then the claim to the site's session. Returns false with failure set.
 */
static bool JoinRoom(NatsLink* link, natsConnection* connection, uint64_t* position, bool* kept,
                     std::string* failure)
{
    if (!EnsureStream(link, failure) || (link->positions == nullptr && !EnsurePositions(link, failure)))
        return false;
    std::string republished = link->liveSubject + ".>";
    natsStatus status = NATS_OK;
    if (link->live == nullptr)
        status = natsConnection_Subscribe(&link->live, connection, republished.c_str(), OnLive, link);
    if (status != NATS_OK) {
        *failure = ExplainNats("cannot subscribe to the room", status, 0);
        return false;
    }
    KeptPosition found;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (!ReadPosition(link, &found, failure) ||
        (!found.kept && !StreamEnd(link, &found.position, &code, failure)) || !Claim(link, failure))
        return false;
    AwaitHandover(link, &found);
    *position = found.position;
    *kept = found.kept;
    return true;
}

static bool Closing(NatsLink* link)
{
    std::lock_guard<std::mutex> hold(link->mailbox.lock);
    return link->mailbox.closing;
}

/*
 * Reads the stream from from to its end (as it was when the scan began) through an ordered
 * consumer, which libnats keeps in order and without gaps, posting each message; then SCAN_DONE,
 * flagged when the scan reached the end.
 */
static void Scan(NatsLink* link, uint64_t from)
{
    uint64_t end = 0;
    jsErrCode code = static_cast<jsErrCode>(0);
    std::string failure;
    bool done = StreamEnd(link, &end, &code, &failure);
    natsSubscription* reader = nullptr;
    if (done && end >= from) {
        std::string subjects = link->roomSubject + ".>";
        jsSubOptions options;
        jsSubOptions_Init(&options);
        options.Stream = link->stream.c_str();
        options.Ordered = true;
        options.Config.DeliverPolicy = js_DeliverByStartSequence;
        options.Config.OptStartSeq = from;
        natsStatus status = js_SubscribeSync(&reader, link->js, subjects.c_str(), nullptr, &options, &code);
        done = status == NATS_OK;
        if (!done)
            failure = ExplainNats("cannot read the stream", status, code);
        uint64_t at = 0;
        int64_t silent = 0;
        while (done && at < end && silent < SCAN_SILENCE_MS && !Closing(link)) {
            natsMsg* message = nullptr;
            if (natsSubscription_NextMsg(&message, reader, 500) != NATS_OK) {
                silent += 500;
                continue;
            }
            jsMsgMetaData* meta = nullptr;
            bool pending = natsMsg_GetMetaData(&meta, message) == NATS_OK && meta->NumPending > 0;
            at = meta != nullptr ? meta->Sequence.Stream : at;
            at = pending ? at : end;
            silent = 0;
            jsMsgMetaData_Destroy(meta);
            PostNatsEvent(link, {NatsEvent::SCANNED, message, 0, ""});
        }
        done = done && at >= end;
        if (done)
            natsSubscription_Unsubscribe(reader);
        natsSubscription_Destroy(reader);
        if (!done && failure.empty())
            failure = "reading the stream stalled";
    }
    if (!failure.empty())
        PostNatsEvent(link, {NatsEvent::PROBLEM, nullptr, 0, failure});
    PostNatsEvent(link, {NatsEvent::SCAN_DONE, nullptr, end, "", done});
}

/*
 * Keeps the site's position in the bucket, with this run's id unless it is where the run ends; a
 * failure is said, and the next save tries again.
 */
static void Save(NatsLink* link, uint64_t position, bool last)
{
    uint64_t revision = 0;
    std::string value = std::to_string(position) + (last ? "" : " " + link->runId);
    natsStatus status = kvStore_PutString(&revision, link->positions, link->site.c_str(), value.c_str());
    if (status != NATS_OK)
        PostNatsEvent(link, {NatsEvent::PROBLEM, nullptr, 0,
                             ExplainNats("cannot keep this site's position", status, 0)});
}

/* Joins the room as soon as the connection is up, trying again after a growing pause; false when closing. */
static bool Join(NatsLink* link, natsConnection* connection)
{
    RetryPause pause = MakeRetryPause(200, 5000);
    NatsTask task{};
    bool closing = false;
    while (!closing) {
        if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
            uint64_t position = 0;
            bool kept = false;
            std::string failure;
            if (JoinRoom(link, connection, &position, &kept, &failure)) {
                PostNatsEvent(link, {NatsEvent::READY, nullptr, position, "", kept});
                return true;
            }
            PostNatsEvent(link, {NatsEvent::PROBLEM, nullptr, 0, failure});
        }
        TakeTask(link, TakePause(&pause), &task, &closing);
    }
    return false;
}

/*
 * Connects, trying the nodes again after a growing pause while none takes the connection (each
 * reason said once); from then on libnats reconnects by itself. Null when the link closes first.
 */
static natsConnection* Connect(NatsLink* link)
{
    RetryPause pause = MakeRetryPause(200, 10000);
    natsConnection* connection = nullptr;
    NatsTask task{};
    bool closing = false;
    for (;;) {
        natsStatus status = natsConnection_Connect(&connection, link->options);
        if (status == NATS_OK)
            break;
        PostNatsEvent(
            link, {NatsEvent::PROBLEM, nullptr, 0, ExplainNats("cannot reach any of its nodes", status, 0)});
        TakeTask(link, TakePause(&pause), &task, &closing); /* no task comes before the room is joined */
        if (closing)
            return nullptr;
    }
    PostNatsEvent(link, {NatsEvent::CONNECTED, nullptr, 0, ConnectedUrl(connection)});
    std::lock_guard<std::mutex> hold(link->mailbox.lock);
    link->mailbox.connection = connection;
    return connection;
}

void RunNatsWorker(NatsLink* link)
{
    natsConnection* connection = Connect(link);
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = NATS_PUBLISH_WAIT_MS;
    options.PublishAsync.AckHandler = OnPublished;
    options.PublishAsync.AckHandlerClosure = link;
    if (connection != nullptr && natsConnection_JetStream(&link->js, connection, &options) == NATS_OK &&
        Join(link, connection)) {
        NatsTask task{};
        bool closing = false;
        /* Each task is done, the last position kept, before the thread ends. */
        for (;;) {
            bool taken = TakeTask(link, STREAM_END_EVERY_MS, &task, &closing);
            if (taken && task.kind != NatsTask::SCAN)
                Save(link, task.number, task.kind == NatsTask::LAST_SAVE);
            else if (taken && !closing)
                Scan(link, task.number);
            else if (!taken && closing)
                break;
            else if (!taken) {
                uint64_t end = 0;
                jsErrCode code = static_cast<jsErrCode>(0);
                std::string failure;
                if (StreamEnd(link, &end, &code, &failure))
                    PostNatsEvent(link, {NatsEvent::STREAM_END, nullptr, end, ""});
            }
        }
    }
    std::lock_guard<std::mutex> hold(link->mailbox.lock);
    link->mailbox.workerDone = true;
    link->mailbox.changed.notify_all();
}
