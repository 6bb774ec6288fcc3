/* Ending a benchmark program with a reason, and its latency percentiles. */
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

void Die(const char* what)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    exit(2);
}

std::string LatencyReport(std::vector<double> samples)
{
    // Without samples, size() - 1 would wrap around and back() would have no element to read.
    if (samples.empty())
        return "latency_count=0";
    std::sort(samples.begin(), samples.end());
    // Cuts q * size down to an index, without interpolating: of 10 samples, 0.5 takes index 5,
    // while 0.99 and 0.999 both take index 9, the maximum.
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, (size_t)(q * samples.size()))] * 1e6;
    };
    char line[256];
    snprintf(
        line, sizeof line,
        "latency_count=%zu latency_p50_us=%.1f latency_p99_us=%.1f latency_p999_us=%.1f latency_max_us=%.1f",
        samples.size(), at(0.5), at(0.99), at(0.999), samples.back() * 1e6);
    return line;
}
