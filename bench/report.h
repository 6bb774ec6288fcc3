/* What every benchmark program shares to end with a reason and to print its latency percentiles. */
#pragma once

#include <string>
#include <vector>

/* Writes "PROGRAM: what" on standard error and exits with 2. */
[[noreturn]] void Die(const char* what);

/* Percentiles of latencies given in seconds, as name=value pairs in microseconds. */
std::string LatencyReport(std::vector<double> samples);
