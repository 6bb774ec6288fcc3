/* The output queues of standard output and standard error, and their non-blocking descriptors. */
#include "output_queues.h"
#include "terminal_reopened.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

struct Queue {
    int standardFd = -1;
    int fd = -1;         /* what is written: a terminal's own descriptor, or standardFd itself */
    int savedFlags = -1; /* standardFd's flags before O_NONBLOCK, given back at the end */
    bool terminal = false;
    bool failed = false; /* a write failed for good: what comes is dropped */
    std::string bytes;   /* from head on */
    size_t head = 0;
    FILE* stream = nullptr;
};

static Queue queues[2];                         /* standard output's and standard error's, by Output */
static Queue* errors = &queues[STANDARD_ERROR]; /* &queues[STANDARD_OUTPUT] when both are one file */
static std::string terminalRestore;

/* The queue that an output's bytes join. */
static Queue* QueueOf(Output output)
{
    return output == STANDARD_OUTPUT ? &queues[STANDARD_OUTPUT] : errors;
}

/* Sets the queue up for standardFd: a terminal is written through a descriptor of its own,
 * anything else through standardFd made non-blocking until the end. */
static void OpenQueue(Queue* queue, int standardFd)
{
    queue->standardFd = standardFd;
    queue->terminal = isatty(queue->standardFd);
    if (queue->terminal)
        queue->fd = ReopenTerminal(queue->standardFd);
    if (queue->fd >= 0)
        return;
    queue->fd = queue->standardFd;
    queue->savedFlags = fcntl(queue->fd, F_GETFL);
    if (queue->savedFlags >= 0)
        fcntl(queue->fd, F_SETFL, queue->savedFlags | O_NONBLOCK);
}

/* Whether the two descriptors lead to the same file, pipe or terminal. */
static bool SameFile(int one, int other)
{
    struct stat first, second;
    return fstat(one, &first) == 0 && fstat(other, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

void OpenOutputs()
{
    OpenQueue(&queues[STANDARD_OUTPUT], STDOUT_FILENO);
    if (SameFile(STDOUT_FILENO, STDERR_FILENO))
        errors = &queues[STANDARD_OUTPUT];
    else
        OpenQueue(&queues[STANDARD_ERROR], STDERR_FILENO);
}

bool OnTerminal(Output output)
{
    return QueueOf(output)->terminal;
}

bool ErrorsJoinOutput()
{
    return errors == &queues[STANDARD_OUTPUT];
}

/* Queues bytes, unless the output has failed for good. */
static void Append(Queue* queue, const char* data, size_t size)
{
    if (!queue->failed)
        queue->bytes.append(data, size);
}

void QueueBytes(Output output, const std::string& bytes)
{
    Append(QueueOf(output), bytes.data(), bytes.size());
}

/* The stream's write: it always takes everything, into the queue. */
static ssize_t WriteToQueue(void* queue, const char* data, size_t size)
{
    Append(static_cast<Queue*>(queue), data, size);
    return static_cast<ssize_t>(size);
}

FILE* QueueStream(Output output)
{
    Queue* queue = QueueOf(output);
    if (queue->stream == nullptr) {
        queue->stream =
            fopencookie(queue, "w", cookie_io_functions_t{nullptr, WriteToQueue, nullptr, nullptr});
        if (queue->stream != nullptr)
            setvbuf(queue->stream, nullptr, _IONBF, 0);
    }
    return queue->stream;
}

void SetTerminalRestore(const std::string& bytes)
{
    terminalRestore = bytes;
}

/* The bytes queued and not yet written. */
static size_t Waiting(const Queue* queue)
{
    return queue->bytes.size() - queue->head;
}

/* Writes what the queue's output takes now. Returns false (errno set) when it has failed. */
static bool WriteSome(Queue* queue)
{
    while (Waiting(queue) > 0) {
        ssize_t n = write(queue->fd, queue->bytes.data() + queue->head, Waiting(queue));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            queue->failed = true;
            queue->bytes.clear();
            queue->head = 0;
            return false;
        }
        queue->head += static_cast<size_t>(n);
    }
    if (queue->head == queue->bytes.size()) {
        queue->bytes.clear();
        queue->head = 0;
    } else if (queue->head > queue->bytes.size() / 2) {
        queue->bytes.erase(0, queue->head);
        queue->head = 0;
    }
    return true;
}

long WriteOutputs(std::string* error)
{
    Queue* output = &queues[STANDARD_OUTPUT];
    if (!output->failed && !WriteSome(output)) {
        *error = std::strerror(errno);
        return -1;
    }
    size_t waiting = Waiting(output);
    if (errors != output) {
        WriteSome(errors);
        waiting += Waiting(errors);
    }
    return static_cast<long>(waiting);
}

int WaitingDescriptors(int* fds)
{
    int count = 0;
    if (Waiting(&queues[STANDARD_OUTPUT]) > 0)
        fds[count++] = queues[STANDARD_OUTPUT].fd;
    if (errors != &queues[STANDARD_OUTPUT] && Waiting(errors) > 0)
        fds[count++] = errors->fd;
    return count;
}

/* The terminal has not taken what waits for it: its output is let go again (TCOON alone restarts
 * only what TCOOFF stopped, the pair also what Ctrl+S stopped), what waits in it and in the queue
 * is discarded, and the restore bytes are written on their own. */
static void DiscardForRestore(Queue* queue)
{
    if (queue != &queues[STANDARD_OUTPUT])
        return; /* the restore is for the terminal that the line editor drew on */
    tcflow(queue->fd, TCOOFF);
    tcflow(queue->fd, TCOON);
    tcflush(queue->fd, TCOFLUSH);
    queue->bytes = terminalRestore;
    queue->head = 0;
    WriteSome(queue);
}

/* Writes the queue's last bytes once, then gives its descriptor back as it was. */
static void CloseQueue(Queue* queue)
{
    if (!queue->failed && WriteSome(queue) && Waiting(queue) > 0 && queue->terminal)
        DiscardForRestore(queue);
    if (queue->stream != nullptr)
        fclose(queue->stream);
    queue->stream = nullptr;
    if (queue->fd >= 0 && queue->fd != queue->standardFd)
        close(queue->fd);
    if (queue->savedFlags >= 0)
        fcntl(queue->standardFd, F_SETFL, queue->savedFlags);
    queue->fd = -1;
}

void CloseOutputs()
{
    CloseQueue(&queues[STANDARD_OUTPUT]);
    if (errors != &queues[STANDARD_OUTPUT])
        CloseQueue(errors);
}
