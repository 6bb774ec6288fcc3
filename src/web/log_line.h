/* The gateway's journal, on standard error, and how it names a connection's far end. */
#ifndef QUILLMOOT_LOG_LINE_H
#define QUILLMOOT_LOG_LINE_H

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

/* One line for the journal, on standard error; written by a thread of its own, never waited for. */
void LogLine(const std::string& line);

/* Waits, at most bound, until every line logged so far is written. */
void FlushLog(std::chrono::milliseconds bound);

/* "ADDRESS:PORT" of a connection's far end, or "?" once it is gone. */
std::string PeerName(const boost::asio::ip::tcp::socket& socket);

#endif
