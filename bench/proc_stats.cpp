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
#include <utility>

namespace {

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

// The nanoseconds a thread has run, the first field of its schedstat: the scheduler's own
// clock, where /proc/PID/stat counts in ticks of 10 ms (a short run spans only a few).
double TaskCpuSeconds(const std::string& task)
{
    FILE* f = fopen((task + "/schedstat").c_str(), "r");
    unsigned long long ns = 0;
    if (f && fscanf(f, "%llu", &ns) != 1)
        ns = 0;
    if (f)
        fclose(f);
    return ns * 1e-9;
}

// CPU time and context switches summed over a process's threads (a status file counts only
// its own thread's switches). The server's threads live as long as it does, so that a thread
// that has ended, whose time is no longer listed, is not what is measured.
void AddThreads(int pid, Usage* usage)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        std::string task = tasks + "/" + entry->d_name;
        usage->cpuSeconds += TaskCpuSeconds(task);
        usage->switches += StatusField(task + "/status", "voluntary_ctxt_switches") +
                           StatusField(task + "/status", "nonvoluntary_ctxt_switches");
    }
    if (dir)
        closedir(dir);
}

// The parent of a process, from its stat file (after the name, which may hold spaces); 0 if gone.
int ParentPid(const char* pid)
{
    FILE* f = fopen((std::string("/proc/") + pid + "/stat").c_str(), "r");
    char line[1024];
    int parent = 0;
    if (f && fgets(line, sizeof line, f)) {
        const char* end = strrchr(line, ')');
        if (!end || sscanf(end + 1, " %*c %d", &parent) != 1)
            parent = 0;
    }
    if (f)
        fclose(f);
    return parent;
}

} // namespace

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

std::vector<int> ProcessTree(int pid)
{
    std::vector<std::pair<int, int>> links; // (parent, child) for every process
    DIR* dir = opendir("/proc");
    while (dirent* entry = dir ? readdir(dir) : nullptr)
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
            links.emplace_back(ParentPid(entry->d_name), atoi(entry->d_name));
    if (dir)
        closedir(dir);
    std::vector<int> tree{pid};
    for (size_t i = 0; i < tree.size(); i++)
        for (auto [parent, child] : links)
            if (parent == tree[i])
                tree.push_back(child);
    return tree;
}

Usage ServerUsage(const std::vector<int>& pids)
{
    Usage usage;
    for (int pid : pids)
        AddThreads(pid, &usage);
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
