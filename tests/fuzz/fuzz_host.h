// The fuzzer's clients, on the system's own non-blocking sockets to 127.0.0.1:7777.
#pragma once

#include <string>
#include <vector>

// A connected descriptor, or -1; with a small receive buffer, for a client that never reads.
int FuzzConnect(bool smallReceiveBuffer);
int FuzzLocalPort(int fd);                 // the port of the descriptor's own end
int FuzzPeerPort(int fd);                  // the port of its peer
int FuzzUnacknowledged(int fd);            // bytes sent that the peer has not acknowledged yet, or unsent
void FuzzSetSendBuffer(int fd, int bytes); // how much the system holds of what fd sends
long FuzzSendOnce(int fd, const std::string& bytes); // one send: how many bytes the system took
void FuzzClose(int fd, bool reset);                  // an orderly close, or a reset
// Sends what it can of out (removing it); reads what has come into in. False once the server ended the stream.
bool FuzzPump(int fd, std::string* out, std::string* in);
// Whether any of the server's descriptors is ready, waiting up to ms.
bool FuzzAnyReady(const std::vector<int>& readable, const std::vector<int>& writable, int ms);
