// What the kernel counts for the processes of a server under test (CPU time, context switches,
// memory, descriptors) and for the load generator itself.
#pragma once

#include <thread>
#include <vector>

struct Usage {
    double cpuSeconds = 0; // time on a CPU of every running thread, from the scheduler's clock
    long switches = 0;     // voluntary and involuntary context switches of the running threads
};

// The process ids in a comma-separated list such as "1234,1240"; empty for "0" or nothing.
std::vector<int> ParsePids(const char* list);

// pid and every process descended from it that is alive now (a server that forks per client).
std::vector<int> ProcessTree(int pid);

// What the given processes have used so far; a process that is gone counts nothing.
Usage ServerUsage(const std::vector<int>& pids);

// The load generator's own CPU time so far, every thread together.
double OwnCpuSeconds();

// The CPU seconds one of the load generator's threads, or the calling one, has used so far.
double ThreadCpuSeconds(std::thread& thread);
double CallingThreadCpuSeconds();

long ResidentKiB(int pid);
int OpenDescriptors(int pid);
