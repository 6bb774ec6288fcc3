/* quillmoot-chat's input on POSIX: on a terminal, the line editor; off one, standard input as it
 * comes, a read at a time. */
#include "../chat_platform.h"
#include "line_editor.h"

#include <cerrno>
#include <unistd.h>

static bool inputEnded = false;

void PlatformOpenInput(const std::string& prompt, bool readInput)
{
    if (!readInput)
        inputEnded = true;
    else
        StartEditing(prompt);
}

/* Appends one read of standard input; the end of the input or a failure ends it. */
static void ReadPlain(std::string* bytes)
{
    static char buffer[READ_CHUNK];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0)
        bytes->append(buffer, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        inputEnded = true;
}

InputOutcome PlatformReadInput(std::string* bytes)
{
    if (inputEnded)
        return INPUT_ENDED;
    if (Editing())
        inputEnded = !EditKeys(bytes);
    else
        ReadPlain(bytes);
    return inputEnded ? INPUT_ENDED : INPUT_OPEN;
}
