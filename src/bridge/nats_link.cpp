/*
 * The NATS client. libnats runs its own threads: its callbacks only post events, which the bridge's
 * loop takes from the mailbox; the blocking JetStream set-up runs on a thread of its own.
 */
#include "nats_link.h"

#include "bridge_log.h"
#include "broker_text.h"
#include "run_identity.h"

#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

/* The headers that carry a batch's sender and number. */
constexpr const char* FROM_HEADER = "Quillmoot-From";
constexpr const char* NUMBER_HEADER = "Quillmoot-Number";
constexpr int64_t NS_PER_MS = 1000000;
/* The consumer redelivers what was not acknowledged after this long, and has at most so many out. */
constexpr int64_t ACK_WAIT_MS = 1000;
constexpr int64_t ACK_PENDING = 256;
constexpr int64_t HEARTBEAT_MS = 2000;
/* The stream's bound on disk, besides its age. */
constexpr int64_t STREAM_BYTES = 1ll << 30;
/* At closing, how long the set-up thread is given to end its call before it is left behind. */
constexpr int SETUP_END_MS = 300;

/* Hands an event to the loop and wakes it; called on libnats's threads and the set-up thread. */
static void Post(NatsLink* link, NatsEvent event)
{
    {
        std::lock_guard<std::mutex> hold(link->mailbox.lock);
        link->mailbox.events.push_back(std::move(event));
    }
    uint64_t one = 1;
    if (write(link->mailbox.wake, &one, sizeof one) < 0) {
        /* The counter is full only when the loop has not read for 2^64 events: nothing to do. */
    }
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
    Post(static_cast<NatsLink*>(closure), {NatsEvent::CONNECTED, nullptr, 0, ConnectedUrl(connection)});
}

static void OnDisconnected(natsConnection*, void* closure)
{
    Post(static_cast<NatsLink*>(closure), {NatsEvent::DISCONNECTED, nullptr, 0, ""});
}

static void OnError(natsConnection*, natsSubscription*, natsStatus status, void* closure)
{
    Post(static_cast<NatsLink*>(closure), {NatsEvent::PROBLEM, nullptr, 0, natsStatus_GetText(status)});
}

static void OnDelivery(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    Post(static_cast<NatsLink*>(closure), {NatsEvent::DELIVERY, message, 0, ""});
}

/* The stream's answer to a batch: stored (once, or again), or not, with why. */
static void OnPublished(jsCtx*, natsMsg* message, jsPubAck*, jsPubAckErr* failure, void* closure)
{
    const char* number = nullptr;
    natsMsgHeader_Get(message, NUMBER_HEADER, &number);
    NatsEvent event{failure == nullptr ? NatsEvent::PUBLISHED : NatsEvent::NOT_PUBLISHED, nullptr,
                    ParseTextNumber(number), ""};
    if (failure != nullptr)
        event.text = failure->ErrText != nullptr ? failure->ErrText : natsStatus_GetText(failure->Err);
    natsMsg_Destroy(message);
    Post(static_cast<NatsLink*>(closure), event);
}

/* The pause before libnats tries the nodes again, after each round of them: growing, up to 10 s. */
static int64_t ReconnectDelay(natsConnection*, int attempts, void*)
{
    int64_t pause = 200ll << (attempts < 6 ? attempts : 6);
    return pause < 10000 ? pause : 10000;
}

/* A failed JetStream call in words. */
static std::string Explain(const char* what, natsStatus status, jsErrCode code)
{
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last); /* libnats keeps it per thread */
    std::string why =
        last == status && detail != nullptr && *detail != '\0' ? detail : natsStatus_GetText(status);
    return std::string(what) + ": " + why +
           (code != 0 ? " (JetStream error " + std::to_string(code) + ")" : "");
}

/* Makes the room's stream when the cluster has none yet. Returns false with failure set. */
static bool EnsureStream(NatsLink* link, jsCtx* js, std::string* failure)
{
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, js, link->stream.c_str(), nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status == NATS_OK)
        return true;
    if (code != JSStreamNotFoundErr) {
        *failure = Explain(("cannot look up the stream " + link->stream).c_str(), status, code);
        return false;
    }
    std::string subjects = link->roomSubject + ".*";
    const char* subjectList[] = {subjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = link->stream.c_str();
    config.Subjects = subjectList;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = link->replicas;
    config.MaxAge = NATS_KEEP_S * 1000 * NS_PER_MS;
    config.MaxBytes = STREAM_BYTES;
    status = js_AddStream(&info, js, &config, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status == NATS_OK || code == JSStreamNameExistErr)
        return true;
    *failure = Explain(("cannot make the stream " + link->stream).c_str(), status, code);
    return false;
}

/* Makes this site's durable consumer unless the cluster kept it; *kept says which. */
static bool EnsureConsumer(NatsLink* link, jsCtx* js, bool* kept, std::string* failure)
{
    jsConsumerInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status =
        js_GetConsumerInfo(&info, js, link->stream.c_str(), link->site.c_str(), nullptr, &code);
    jsConsumerInfo_Destroy(info);
    *kept = status == NATS_OK;
    if (*kept)
        return true;
    if (code != JSConsumerNotFoundErr) {
        *failure = Explain("cannot look up this site's consumer", status, code);
        return false;
    }
    std::string deliverTo = "_QM." + link->stream + "." + link->site;
    std::string subjects = link->roomSubject + ".*";
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = link->site.c_str();
    config.DeliverSubject = deliverTo.c_str();
    config.FilterSubject = subjects.c_str();
    config.DeliverPolicy = js_DeliverNew;
    config.AckPolicy = js_AckExplicit;
    config.AckWait = ACK_WAIT_MS * NS_PER_MS;
    config.MaxAckPending = ACK_PENDING;
    config.FlowControl = true;
    config.Heartbeat = HEARTBEAT_MS * NS_PER_MS;
    status = js_AddConsumer(&info, js, link->stream.c_str(), &config, nullptr, &code);
    jsConsumerInfo_Destroy(info);
    if (status == NATS_OK || code == JSConsumerNameExistErr)
        return true;
    *failure = Explain("cannot make this site's consumer", status, code);
    return false;
}

/*
 * The stream, the consumer, and the subscription to what it delivers, bound to the consumer so
 * that closing the subscription leaves the consumer to the cluster. Returns false with failure set.
 */
static bool JoinRoom(NatsLink* link, jsCtx* js, bool* kept, std::string* failure)
{
    if (!EnsureStream(link, js, failure) || !EnsureConsumer(link, js, kept, failure))
        return false;
    std::string subjects = link->roomSubject + ".*";
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = link->stream.c_str();
    options.Consumer = link->site.c_str();
    options.ManualAck = true;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status =
        js_Subscribe(&link->subscription, js, subjects.c_str(), OnDelivery, link, nullptr, &options, &code);
    if (status == NATS_OK)
        return true;
    *failure = Explain("cannot read this site's consumer", status, code);
    return false;
}

/* Waits ms, or less when the bridge closes; true when it closes. */
static bool WaitOrStop(NatsLink* link, uint64_t ms)
{
    std::unique_lock<std::mutex> hold(link->mailbox.lock);
    link->mailbox.changed.wait_for(hold, std::chrono::milliseconds(ms),
                                   [link] { return link->mailbox.stopping; });
    return link->mailbox.stopping;
}

/*
 * The set-up thread: connects (libnats goes on trying in the background when no node answers),
 * then joins the room as soon as the connection is up, trying again after a growing pause.
 */
static void RunSetup(NatsLink* link)
{
    natsConnection* connection = nullptr;
    natsStatus status = natsConnection_Connect(&connection, link->options);
    if (status == NATS_OK)
        Post(link, {NatsEvent::CONNECTED, nullptr, 0, ConnectedUrl(connection)});
    jsCtx* js = nullptr;
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = NATS_PUBLISH_WAIT_MS;
    options.PublishAsync.AckHandler = OnPublished;
    options.PublishAsync.AckHandlerClosure = link;
    bool usable = status == NATS_OK || status == NATS_NOT_YET_CONNECTED;
    if (!usable)
        Post(link, {NatsEvent::PROBLEM, nullptr, 0, Explain("cannot make the connection", status, {})});
    {
        std::lock_guard<std::mutex> hold(link->mailbox.lock);
        link->mailbox.connection = connection;
    }
    if (usable && natsConnection_JetStream(&js, connection, &options) == NATS_OK) {
        RetryPause pause = MakeRetryPause(200, 5000);
        bool kept = false;
        std::string failure;
        while (!WaitOrStop(link, 0)) {
            if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
                if (JoinRoom(link, js, &kept, &failure)) {
                    link->js = js;
                    Post(link, {NatsEvent::READY, nullptr, kept ? 1u : 0u, ""});
                    break;
                }
                Post(link, {NatsEvent::PROBLEM, nullptr, 0, failure});
            }
            if (WaitOrStop(link, TakePause(&pause)))
                break;
        }
    }
    std::lock_guard<std::mutex> hold(link->mailbox.lock);
    if (link->js == nullptr)
        jsCtx_Destroy(js);
    link->mailbox.setupDone = true;
    link->mailbox.changed.notify_all();
}

/* The NATS form of a name taken from the topic or the site: MQTT's levels become NATS's tokens. */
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

/* Sets the options: the nodes, the credentials, TLS, the callbacks. Returns false with error set. */
static bool SetOptions(NatsLink* link, const BridgeArgs& args, const std::string& password,
                       std::string* error)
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
    if (status == NATS_OK && !args.tlsCa.empty()) {
        status = natsOptions_SetSecure(o, true);
        if (status == NATS_OK)
            status = natsOptions_LoadCATrustedCertificates(o, args.tlsCa.c_str());
    }
    natsOptions_SetTimeout(o, 1000);
    natsOptions_SetPingInterval(o, 5000);
    natsOptions_SetMaxPingsOut(o, 2);
    natsOptions_SetMaxReconnect(o, -1);
    natsOptions_SetSendAsap(o, true);
    natsOptions_SetCustomReconnectDelay(o, ReconnectDelay, link);
    natsOptions_SetDisconnectedCB(o, OnDisconnected, link);
    natsOptions_SetReconnectedCB(o, OnConnected, link);
    natsOptions_SetErrorHandler(o, OnError, link);
    if (status == NATS_OK)
        status = natsOptions_SetRetryOnFailedConnect(o, true, OnConnected, link);
    if (status != NATS_OK)
        *error = Explain("cannot set up the NATS client", status, {});
    return status == NATS_OK;
}

bool OpenNats(NatsLink* link, const BridgeArgs& args, const std::string& site, const std::string& password,
              TextQueue* toRelay, std::string* error)
{
    std::string siteToken;
    if (!NatsName(args.topic, true, &link->roomSubject, error) || !NatsName(site, false, &siteToken, error))
        return false;
    link->site = site;
    link->ownSubject = link->roomSubject + "." + site;
    link->stream = link->roomSubject;
    for (char& c : link->stream)
        if (c == '.')
            c = '_';
    link->replicas = args.brokers.size() >= 3 ? 3 : 1;
    link->senderId = MakeSenderId(site);
    link->toRelay = toRelay;
    link->mailbox.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link->mailbox.wake < 0 || natsOptions_Create(&link->options) != NATS_OK) {
        *error = std::string("cannot make the NATS client: ") + std::strerror(errno);
        return false;
    }
    if (!SetOptions(link, args, password, error))
        return false;
    link->setup = std::thread(RunSetup, link);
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
    uint64_t due = now + 1000;
    if (link->inFlight && link->publishedAt + NATS_PUBLISH_WAIT_MS + 1000 < due)
        due = link->publishedAt + NATS_PUBLISH_WAIT_MS + 1000;
    if (!link->inFlight && NatsUp(link) && (!link->batch.empty() || !toBroker->texts.empty()) &&
        link->retryAt < due)
        due = link->retryAt;
    return due > now ? due - now : 0;
}

/* Says a problem once, until it changes or the link works again. */
static void ReportProblem(NatsLink* link, const std::string& what)
{
    if (what == link->problem)
        return;
    link->problem = what;
    BridgeLog("the broker %s: %s; retrying", link->servers.c_str(), what.c_str());
}

/* The texts of a message from the room (each ends at a NUL) go to the relay, once each. */
static void PassOn(NatsLink* link, natsMsg* message)
{
    const char* subject = natsMsg_GetSubject(message);
    if (subject == nullptr || link->ownSubject == subject)
        return;
    const char* from = nullptr;
    const char* number = nullptr;
    natsMsgHeader_Get(message, FROM_HEADER, &from);
    natsMsgHeader_Get(message, NUMBER_HEADER, &number);
    /* The sender's site is the subject's, which only that site may publish to. */
    std::string sender = std::string(subject) + " " + (from != nullptr ? from : "");
    unsigned long long count = ParseTextNumber(number);
    if (from != nullptr && count != 0 && !IsNewText(&link->ledger, sender, count))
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

/*
 * A delivery from the consumer, in the stream's order: one seen already is acknowledged again and
 * dropped; one after a gap (what came between was lost on its way) is left unacknowledged, to come
 * again after those, unless it comes again itself; the others go on.
 */
static void Receive(NatsLink* link, natsMsg* message)
{
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, message) != NATS_OK)
        return;
    uint64_t sequence = meta->Sequence.Stream;
    bool again = meta->NumDelivered > 1;
    jsMsgMetaData_Destroy(meta);
    if (sequence <= link->lastSequence) {
        natsMsg_Ack(message, nullptr);
        return;
    }
    if (link->lastSequence != 0 && sequence != link->lastSequence + 1 && !again)
        return;
    link->lastSequence = sequence;
    natsMsg_Ack(message, nullptr);
    PassOn(link, message);
}

/* One event from the mailbox. */
static void Handle(NatsLink* link, NatsEvent& event, uint64_t now)
{
    switch (event.kind) {
        case NatsEvent::CONNECTED:
            link->connected = true;
            if (link->ready)
                BridgeLog("connected to the broker %s (the session it kept)", event.text.c_str());
            break;
        case NatsEvent::DISCONNECTED:
            if (link->connected)
                BridgeLog("lost the broker %s: the connection was lost; reconnecting", link->servers.c_str());
            link->connected = false;
            break;
        case NatsEvent::READY:
            link->ready = true;
            link->problem.clear();
            BridgeLog("connected to the broker %s (%s)", link->servers.c_str(),
                      event.number != 0 ? "the session it kept" : "a new session");
            break;
        case NatsEvent::PROBLEM:
            ReportProblem(link, event.text);
            break;
        case NatsEvent::DELIVERY:
            Receive(link, event.message);
            natsMsg_Destroy(event.message);
            break;
        case NatsEvent::PUBLISHED:
        case NatsEvent::NOT_PUBLISHED:
            if (!link->inFlight || event.number != link->batchNumber)
                break;
            link->inFlight = false;
            if (event.kind == NatsEvent::NOT_PUBLISHED) {
                ReportProblem(link, "a text was not stored: " + event.text);
                link->retryAt = now + TakePause(&link->pause);
            } else {
                link->batch.clear();
                link->problem.clear();
                ResetPause(&link->pause);
            }
            break;
    }
}

/* Fills the batch from the queue: texts each ending in a NUL, up to the bound or one longer text. */
static void FillBatch(NatsLink* link, TextQueue* toBroker)
{
    while (!toBroker->texts.empty() &&
           (link->batch.empty() || link->batch.size() + toBroker->texts.front().size() < NATS_BATCH_BYTES)) {
        link->batch += PopText(toBroker);
        link->batch += '\0';
    }
    link->batchNumber = link->nextNumber++;
}

/* Publishes the batch, or a new one, when none is in flight and the room is reachable. */
static void Publish(NatsLink* link, TextQueue* toBroker, uint64_t now)
{
    if (!NatsUp(link) || link->inFlight || now < link->retryAt)
        return;
    if (link->batch.empty()) {
        if (toBroker->texts.empty())
            return;
        FillBatch(link, toBroker);
    }
    natsMsg* message = nullptr;
    natsStatus status = natsMsg_Create(&message, link->ownSubject.c_str(), nullptr, link->batch.data(),
                                       static_cast<int>(link->batch.size()));
    std::string number = std::to_string(link->batchNumber);
    if (status == NATS_OK)
        status = natsMsgHeader_Set(message, FROM_HEADER, link->senderId.c_str());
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
        ReportProblem(link, Explain("cannot publish", status, {}));
        link->retryAt = now + TakePause(&link->pause);
    }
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
    for (NatsEvent& event : events)
        Handle(link, event, now);
    /* An answer that never comes (lost with its node) counts as a refusal. */
    if (link->inFlight && now >= link->publishedAt + NATS_PUBLISH_WAIT_MS + 1000) {
        link->inFlight = false;
        link->retryAt = now;
    }
    Publish(link, toBroker, now);
}

void CloseNats(NatsLink* link)
{
    natsConnection* connection = nullptr;
    bool ended = false;
    {
        std::unique_lock<std::mutex> hold(link->mailbox.lock);
        link->mailbox.stopping = true;
        link->mailbox.changed.notify_all();
        connection = link->mailbox.connection;
    }
    /* Closing makes the set-up's calls return at once; the consumer stays in the cluster. */
    if (connection != nullptr)
        natsConnection_Close(connection);
    {
        std::unique_lock<std::mutex> hold(link->mailbox.lock);
        ended = link->mailbox.changed.wait_for(hold, std::chrono::milliseconds(SETUP_END_MS),
                                               [link] { return link->mailbox.setupDone; });
        connection = link->mailbox.connection;
    }
    if (!ended) {
        /* Still in its first connection attempt: the process ends around it. */
        link->setup.detach();
        return;
    }
    link->setup.join();
    natsSubscription_Destroy(link->subscription);
    jsCtx_Destroy(link->js);
    natsConnection_Destroy(connection);
    natsOptions_Destroy(link->options);
    for (NatsEvent& event : link->mailbox.events)
        natsMsg_Destroy(event.message);
    link->mailbox.events.clear();
}
