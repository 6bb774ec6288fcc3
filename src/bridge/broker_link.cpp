/*
 * The MQTT client: connection by hand in the bridge's own poll loop, texts at QoS 1, numbered. The
 * sending site is the topic's last level, which the broker's access control can tie to a user; the
 * run id and number travel as user properties, for telling the broker's repeats from new texts.
 */
#include "broker_link.h"

#include "bridge_log.h"
#include "broker_text.h"
#include "log_form.h"
#include "run_identity.h"
#include "text_verdict.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>

/* The user properties that carry the sender's run id and the text's number in that run. */
constexpr const char* RUN_PROPERTY = "qm-run";
constexpr const char* NUMBER_PROPERTY = "qm-seq";

/*
 * Makes the broker's node numbered index (counted round the list) the one to try next. The count of
 * quick drops goes on across nodes: on a cluster that shares sessions, two bridges under one name
 * take the session from each other at whichever nodes they are on.
 */
static void UseNode(BrokerLink* link, size_t index)
{
    link->node = index % link->nodes.size();
    const BrokerAddress& next = link->nodes[link->node];
    link->where = next.host + ":" + std::to_string(next.port);
}

/*
 * Ends the connection or attempt and sets the next one: on the broker's next node at once, and
 * after a growing pause once every node has failed in turn. The first failure at each node is
 * reported, with the library's own account of it (OpenSSL's, for TLS) when it gave one.
 */
static void BrokerDown(BrokerLink* link, const std::string& reason)
{
    std::string why = LogForm(link->libraryError.empty() ? reason : link->libraryError);
    bool wasUp = link->state == BROKER_UP;
    std::string failed = link->where;
    link->failures = wasUp ? 1 : link->failures + 1;
    bool roundDone = link->failures % link->nodes.size() == 0;
    if (!wasUp)
        link->quickDrops = 0; /* a broker that cannot be reached is not one that gave the session away */
    UseNode(link, link->node + 1);
    std::string next = link->nodes.size() > 1 ? "trying " + link->where : wasUp ? "reconnecting" : "retrying";
    if (wasUp)
        BridgeLog("lost the broker %s: %s; %s", failed.c_str(), why.c_str(), next.c_str());
    else if (!link->reportedDown)
        BridgeLog("cannot reach the broker %s: %s; %s", failed.c_str(), why.c_str(), next.c_str());
    link->state = BROKER_DOWN;
    link->retryAt = link->now + (roundDone ? TakePause(&link->pause) : 0);
}

/* text without the leading prefix (when it has it) and the closing full stop, to fit in a report line. */
static std::string Trimmed(std::string text, const char* prefix)
{
    if (text.compare(0, std::strlen(prefix), prefix) == 0)
        text.erase(0, std::strlen(prefix));
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

/* A libmosquitto result as words; for a failing system call, the system's. */
static std::string Explain(int result)
{
    if (result == MOSQ_ERR_KEEPALIVE)
        return "no answer from it for " + std::to_string(KEEPALIVE_S) +
               " s and more (the network between them is cut, or the broker is stuck)";
    return Trimmed(result == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(result), "");
}

/*
 * Keeps the first error libmosquitto reports during an attempt: its only account of why TLS failed
 * (the CA file unusable, the broker's certificate not trusted). Its reports never hold the password.
 */
static void OnLog(mosquitto*, void* context, int level, const char* text)
{
    BrokerLink* link = static_cast<BrokerLink*>(context);
    if (level != MOSQ_LOG_ERR || text == nullptr || !link->libraryError.empty())
        return;
    bool fromTls = std::strncmp(text, "OpenSSL", 7) == 0;
    link->libraryError = (fromTls ? "TLS: " : "") + Trimmed(Trimmed(text, "OpenSSL Error[0]: "), "Error: ");
}

static void OnConnect(mosquitto* client, void* context, int reason, int flags,
                      const mosquitto_property* properties)
{
    BrokerLink* link = static_cast<BrokerLink*>(context);
    if (reason != 0) {
        if (!link->reportedDown)
            BridgeLog("the broker %s refused the connection: %s (%s)", link->where.c_str(),
                      mosquitto_reason_string(reason), LogForm(link->credentials).c_str());
        link->reportedDown = true;
        return; /* libmosquitto closes the connection, and OnDisconnect follows */
    }
    int options = MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER;
    std::string everySite = link->room + "/+";
    int result = mosquitto_subscribe_v5(client, nullptr, everySite.c_str(), 1, options, nullptr);
    if (result != MOSQ_ERR_SUCCESS) {
        BrokerDown(link, Explain(result));
        mosquitto_disconnect(client);
        return;
    }
    link->state = BROKER_UP;
    link->failures = 0;
    link->upAt = link->now;
    link->refusalReported = false;
    link->libraryError.clear();
    link->sessionKept = (flags & 1) != 0;
    uint16_t receiveMaximum = 65535;
    mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false);
    link->inFlightLimit = receiveMaximum;
    ResetPause(&link->pause);
}

/* The subscription is in place: from now on the site hears the others. */
static void OnSubscribe(mosquitto*, void* context, int, int, const int* granted, const mosquitto_property*)
{
    BrokerLink* link = static_cast<BrokerLink*>(context);
    if (granted[0] >= 128)
        BridgeLog("the broker %s refused the subscription to %s/+: %s", link->where.c_str(),
                  LogForm(link->room).c_str(), mosquitto_reason_string(granted[0]));
    else
        BridgeLog("connected to the broker %s (%s; up to %d texts in flight)", link->where.c_str(),
                  link->sessionKept ? "the session it kept" : "a new session", link->inFlightLimit);
}

/* Another client took this site's session (how says how it showed): says so, and the bridge stops. */
static void StopTakenOver(BrokerLink* link, const std::string& how)
{
    LogTakenOver("the broker " + link->where + " " + how + ": another client connected as " +
                     LogForm(link->clientId),
                 link->site);
    link->takenOver = true;
    link->state = BROKER_DOWN;
}

/*
 * Whether a lost connection shows that another client took the session. The broker may say so
 * (MQTT 5's "session taken over"); Mosquitto 2.0.11 only closes the connection, so a broker that
 * closes it QUICK_DROPS_TO_STOP times running, each but the first soon after the connect, tells the
 * same. Two bridges under one name drop each other in turn: the one taken over first gets there
 * first, and stops; the other keeps the session.
 */
static bool TakenOver(BrokerLink* link, int reason)
{
    if (reason == MQTT_RC_SESSION_TAKEN_OVER) {
        StopTakenOver(link, "dropped this bridge, its session taken over");
        return true;
    }
    bool quick = link->now < link->upAt + QUICK_DROP_MS;
    link->quickDrops = reason != MOSQ_ERR_CONN_LOST ? 0 : quick ? link->quickDrops + 1 : 1;
    if (link->quickDrops < QUICK_DROPS_TO_STOP)
        return false;
    StopTakenOver(link, "closed this bridge's connection " + std::to_string(link->quickDrops) +
                            " times running, each but the first within " +
                            std::to_string(QUICK_DROP_MS / 1000) + " s of connecting");
    return true;
}

/*
 * The broker's DISCONNECT brings an MQTT reason code (128 and up); libmosquitto's own end of a
 * connection, its error code. A session taken over means another bridge runs under this site's
 * name: reconnecting would take it back, and the two would drop each other without end.
 */
static void OnDisconnect(mosquitto*, void* context, int reason, const mosquitto_property*)
{
    BrokerLink* link = static_cast<BrokerLink*>(context);
    if (link->state == BROKER_UP && TakenOver(link, reason))
        return;
    if (link->state != BROKER_DOWN)
        BrokerDown(link, reason >= 128 ? mosquitto_reason_string(reason) : Explain(reason));
}

static void OnPublish(mosquitto*, void* context, int messageId, int reason, const mosquitto_property*)
{
    BrokerLink* link = static_cast<BrokerLink*>(context);
    auto found = link->inFlight.find(messageId);
    if (found != link->inFlight.end()) {
        link->inFlightBytes -= found->second;
        link->inFlight.erase(found);
    }
    if (reason < 128 || link->refusalReported)
        return;
    link->refusalReported = true;
    BridgeLog("the broker %s refused a text published to %s: %s (%s; its access control must let this user "
              "write there); further refusals in this connection are not reported",
              link->where.c_str(), LogForm(link->ownTopic).c_str(), mosquitto_reason_string(reason),
              LogForm(link->credentials).c_str());
}

/*
 * The site a message's topic names, the level under the room's; empty when it names none a bridge
 * could have (the first such is reported), so that what the ledger keeps of a sender is bounded.
 */
static std::string SiteOfTopic(BrokerLink* link, const char* topic)
{
    const std::string& room = link->room;
    if (topic == nullptr || std::strncmp(topic, room.c_str(), room.size()) != 0 || topic[room.size()] != '/')
        return "";
    std::string site = topic + room.size() + 1;
    if (site.size() <= SITE_NAME_LIMIT)
        return site;
    if (!link->longSiteReported)
        BridgeLog("dropped a text under a level of %zu bytes, longer than a site's name can be (%zu): %s...",
                  site.size(), SITE_NAME_LIMIT, LogForm(site.substr(0, SITE_NAME_LIMIT)).c_str());
    link->longSiteReported = true;
    return "";
}

/* The run id and number a message carries; false when it lacks either. */
static bool ReadNumbering(const mosquitto_property* properties, unsigned long long* run,
                          unsigned long long* number)
{
    bool hasRun = false;
    *number = 0;
    char* name = nullptr;
    char* value = nullptr;
    const mosquitto_property* at =
        mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name, &value, false);
    while (at != nullptr) {
        if (std::strcmp(name, RUN_PROPERTY) == 0)
            hasRun = ParseRunId(value, run);
        else if (std::strcmp(name, NUMBER_PROPERTY) == 0)
            *number = ParseTextNumber(value);
        std::free(name);
        std::free(value);
        at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name, &value, true);
    }
    return hasRun && *number != 0;
}

/* A text from another site (or any publisher under the room's topic) goes to the relay, once. */
static void OnMessage(mosquitto*, void* context, const mosquitto_message* message,
                      const mosquitto_property* properties)
{
    BrokerLink* link = static_cast<BrokerLink*>(context);
    std::string site = SiteOfTopic(link, message->topic);
    if (site.empty() || site == link->site || message->payloadlen < 0)
        return;
    unsigned long long run = 0;
    unsigned long long number = 0;
    if (ReadNumbering(properties, &run, &number) && !IsNewFromSite(&link->ledger, site, run, number))
        return;
    bool cut = false;
    std::string text = TextFromPayload(static_cast<const char*>(message->payload),
                                       static_cast<size_t>(message->payloadlen), &cut);
    if (cut)
        BridgeLog("a text of %d bytes from the site %s was cut to the relay's %zu", message->payloadlen,
                  LogForm(site).c_str(), text.size());
    if (!text.empty())
        PushText(link->toRelay, std::move(text));
}

/*
 * libmosquitto's one connect that takes MQTT 5 properties, mosquitto_connect_bind_v5, blocks until
 * TCP is connected, and every later connect reuses the properties of the last such call. So they are
 * given once with a port no connection can have: the call keeps them and returns at once. They are
 * the session's expiry and the largest packet the broker may send.
 */
static bool SetSessionProperties(BrokerLink* link, std::string* error)
{
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, SESSION_EXPIRY_S);
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, BROKER_PACKET_LIMIT);
    int result = mosquitto_connect_bind_v5(link->client, link->nodes[0].host.c_str(), -1, KEEPALIVE_S,
                                           nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (result != MOSQ_ERR_INVAL) {
        *error = std::string("cannot set the session's properties: ") + Explain(result);
        return false;
    }
    return true;
}

/* The credentials of args in words for the reports, never the password itself. */
static std::string DescribeCredentials(const BridgeArgs& args, const std::string& password)
{
    if (args.user.empty())
        return "with no user name";
    std::string passwordSource = password.empty() ? "no password"
                                 : !args.passwordFile.empty()
                                     ? "the password from " + args.passwordFile
                                     : std::string("the password from ") + PASSWORD_VARIABLE;
    return "as " + args.user + ", with " + passwordSource;
}

/* Applies the credentials and TLS of args. Returns false with error set when one is refused. */
static bool SetSecurity(BrokerLink* link, const BridgeArgs& args, const std::string& password,
                        std::string* error)
{
    link->credentials = DescribeCredentials(args, password);
    int result = MOSQ_ERR_SUCCESS;
    if (!args.user.empty())
        result = mosquitto_username_pw_set(link->client, args.user.c_str(),
                                           password.empty() ? nullptr : password.c_str());
    if (result == MOSQ_ERR_SUCCESS && !args.tlsCa.empty())
        result = mosquitto_tls_set(link->client, args.tlsCa.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (result != MOSQ_ERR_SUCCESS)
        *error = std::string(args.tlsCa.empty() ? "cannot use the user name: " : "cannot use --tls-ca: ") +
                 Explain(result);
    return result == MOSQ_ERR_SUCCESS;
}

bool OpenBroker(BrokerLink* link, const BridgeArgs& args, const std::string& site,
                const std::string& password, TextQueue* toRelay, std::string* error)
{
    mosquitto_lib_init();
    link->nodes = args.brokers;
    UseNode(link, RandomBits() % link->nodes.size()); /* so that the sites spread over the nodes */
    link->room = args.topic;
    link->site = site;
    link->ownTopic = args.topic + "/" + site;
    link->clientId = "quillmoot-" + site;
    link->toRelay = toRelay;
    link->runId = MakeRunId();
    link->client = mosquitto_new(link->clientId.c_str(), false, link);
    if (link->client == nullptr) {
        *error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return false;
    }
    mosquitto_int_option(link->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(link->client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(link->client, OnConnect);
    mosquitto_disconnect_v5_callback_set(link->client, OnDisconnect);
    mosquitto_publish_v5_callback_set(link->client, OnPublish);
    mosquitto_message_v5_callback_set(link->client, OnMessage);
    mosquitto_subscribe_v5_callback_set(link->client, OnSubscribe);
    mosquitto_log_callback_set(link->client, OnLog);
    return SetSecurity(link, args, password, error) && SetSessionProperties(link, error);
}

/*
 * Starts a connection to the current node without waiting for it; a failure now is handled as a
 * lost connection. What libmosquitto holds unacknowledged is sent again on the new connection.
 */
static void StartBrokerConnection(BrokerLink* link)
{
    link->libraryError.clear();
    /* Past the first round of an outage every node has said why it failed: retry quietly. */
    link->reportedDown = link->failures >= link->nodes.size();
    const BrokerAddress& node = link->nodes[link->node];
    int result =
        mosquitto_connect_bind_async(link->client, node.host.c_str(), node.port, KEEPALIVE_S, nullptr);
    link->state = BROKER_CONNECTING;
    link->attemptEndsAt = link->now + BROKER_CONNECT_LIMIT_MS;
    if (result != MOSQ_ERR_SUCCESS)
        BrokerDown(link, Explain(result));
}

int BrokerSocket(const BrokerLink* link)
{
    return link->state == BROKER_DOWN ? -1 : mosquitto_socket(link->client);
}

short BrokerEvents(const BrokerLink* link)
{
    return POLLIN | (mosquitto_want_write(link->client) ? POLLOUT : 0);
}

/* What a text of size bytes costs in libmosquitto's memory while in flight: itself, its topic and the packet's own. */
static size_t InFlightCost(const BrokerLink* link, size_t size)
{
    return size + link->ownTopic.size() + IN_FLIGHT_OVERHEAD;
}

/*
 * The largest text that may go in flight now, into most: any while none is in flight, else what
 * fits in libmosquitto's share of memory. False when the broker is not up or takes no more texts.
 */
static bool RoomInFlight(const BrokerLink* link, size_t* most)
{
    if (link->state != BROKER_UP || static_cast<int>(link->inFlight.size()) >= link->inFlightLimit)
        return false;
    size_t beside =
        InFlightCost(link, link->inFlightBytes); /* what is in flight, and the text's own topic and packet */
    *most = link->inFlight.empty()             ? SIZE_MAX
            : beside <= BROKER_IN_FLIGHT_BYTES ? BROKER_IN_FLIGHT_BYTES - beside
                                               : 0;
    return true;
}

/* Whether the queue's next text could be handed to libmosquitto now. */
static bool CanPublish(const BrokerLink* link, const TextQueue* toBroker)
{
    size_t most = 0;
    size_t size = 0;
    return RoomInFlight(link, &most) && NextTextSize(toBroker, &size) && size <= most;
}

uint64_t BrokerIdleMs(const BrokerLink* link, const TextQueue* toBroker, uint64_t now)
{
    if (CanPublish(link, toBroker)) /* left over from the last pass's share */
        return 0;
    /* Keep-alive needs a look every second or so; an attempt or a retry may be due sooner. */
    uint64_t due = now + 1000;
    if (link->state == BROKER_DOWN && link->retryAt < due)
        due = link->retryAt;
    if (link->state == BROKER_CONNECTING && link->attemptEndsAt < due)
        due = link->attemptEndsAt;
    return due > now ? due - now : 0;
}

/* Hands waiting texts to libmosquitto while the broker has room for them in flight, for the pass's share. */
static void Publish(BrokerLink* link, TextQueue* toBroker)
{
    size_t most = 0;
    std::string text;
    for (size_t handed = 0;
         handed < PUBLISH_PER_PASS && RoomInFlight(link, &most) && TakeText(toBroker, most, &text);) {
        handed += text.size();
        std::string number = std::to_string(link->nextNumber++);
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, RUN_PROPERTY,
                                           link->runId.c_str());
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, NUMBER_PROPERTY,
                                           number.c_str());
        int messageId = 0;
        int result = mosquitto_publish_v5(link->client, &messageId, link->ownTopic.c_str(),
                                          static_cast<int>(text.size()), text.data(), 1, false, properties);
        mosquitto_property_free_all(&properties);
        /* Without a connection libmosquitto keeps the text and sends it once it reconnects. */
        if (result == MOSQ_ERR_SUCCESS || result == MOSQ_ERR_NO_CONN) {
            link->inFlight[messageId] = InFlightCost(link, text.size());
            link->inFlightBytes += InFlightCost(link, text.size());
        } else {
            BridgeLog("a text of %zu bytes could not be published: %s", text.size(), Explain(result).c_str());
        }
    }
}

void ServeBroker(BrokerLink* link, short revents, TextQueue* toBroker, uint64_t now)
{
    link->now = now;
    if (link->state == BROKER_DOWN) {
        if (now >= link->retryAt)
            StartBrokerConnection(link);
        return;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        mosquitto_loop_read(link->client, 1);
    if ((revents & POLLOUT) != 0 && link->state != BROKER_DOWN)
        mosquitto_loop_write(link->client, 1);
    if (link->state != BROKER_DOWN)
        mosquitto_loop_misc(link->client);
    if (link->state != BROKER_DOWN && mosquitto_socket(link->client) < 0)
        BrokerDown(link, "the connection was closed");
    if (link->state == BROKER_CONNECTING && now >= link->attemptEndsAt)
        BrokerDown(link, "no answer");
    Publish(link, toBroker);
}

void CloseBroker(BrokerLink* link)
{
    if (link->client == nullptr)
        return;
    if (link->state == BROKER_UP) {
        link->state = BROKER_DOWN; /* a goodbye, not a loss to report */
        mosquitto_disconnect(link->client);
        mosquitto_loop_write(link->client, 1);
    }
    mosquitto_destroy(link->client);
    link->client = nullptr;
    mosquitto_lib_cleanup();
}
