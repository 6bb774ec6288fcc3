// Reads /proc for the server under test and the clock of the load generator's own CPU time.
#include "proc_stats.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// User and system time of a whole process (the kernel keeps ended threads' time there too).
double CpuSeconds(int pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char buffer[2048];
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    const char* after = strrchr(buffer, ')');
    unsigned long utime = 0, stime = 0;
    if (after)
        sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return (double)(utime + stime) / sysconf(_SC_CLK_TCK);
}

// The value of one "Name: value" line of a status file, or 0.
long StatusField(const std::string& path, const char* name)
{
    FILE* f = fopen(path.c_str(), "r");
    char line[256];
    long value = 0;
    size_t length = strlen(name);
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, name, length) == 0 && line[length] == ':') {
            value = atol(line + length + 1);
            break;
        }
    if (f)
        fclose(f);
    return value;
}

// A process's status file counts only its first thread's switches: sum them over its threads.
long ContextSwitches(int pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    long switches = 0;
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        std::string status = tasks + "/" + entry->d_name + "/status";
        switches += StatusField(status, "voluntary_ctxt_switches") + StatusField(status, "nonvoluntary_ctxt_switches");
    }
    if (dir)
        closedir(dir);
    return switches;
}

}  // namespace

std::vector<int> ParsePids(const char* list)
{
    std::vector<int> pids;
    for (char* end = nullptr; list && *list; list = *end ? end + 1 : end) {
        long pid = strtol(list, &end, 10);
        if (end == list)
            break;
        if (pid > 0)
            pids.push_back((int)pid);
    }
    return pids;
}

Usage ServerUsage(const std::vector<int>& pids)
{
    Usage usage;
    for (int pid : pids) {
        usage.cpuSeconds += CpuSeconds(pid);
        usage.switches += ContextSwitches(pid);
    }
    return usage;
}

double OwnCpuSeconds()
{
    timespec t = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double ThreadCpuSeconds(std::thread& thread)
{
    clockid_t clock;
    timespec t = {};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) == 0)
        clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double CallingThreadCpuSeconds()
{
    timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

long ResidentKiB(int pid)
{
    return StatusField("/proc/" + std::to_string(pid) + "/status", "VmRSS");
}

int OpenDescriptors(int pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    int count = 0;
    while (dir && readdir(dir))
        count++;
    if (dir)
        closedir(dir);
    return count - 2;
}
