// The fuzzer's clients, on the system's own non-blocking sockets to 127.0.0.1:7777.
#pragma once

#include <string>
#include <vector>

int FuzzConnect();                      // a connected descriptor, or -1
void FuzzClose(int fd, bool reset);     // an orderly close, or a reset
// Sends what it can of out (removing it); reads what has come into in. False once the server ended the stream.
bool FuzzPump(int fd, std::string* out, std::string* in);
// Whether any of the server's descriptors is ready, waiting up to ms.
bool FuzzAnyReady(const std::vector<int>& readable, const std::vector<int>& writable, int ms);
