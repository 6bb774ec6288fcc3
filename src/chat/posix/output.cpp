/* quillmoot-chat's output on POSIX: texts and reports go into the output queues, on a terminal in
 * its encoding and above the line being typed, elsewhere (a file, a pipe) as UTF-8. */
#include "../chat_platform.h"
#include "line_editor.h"
#include "output_queues.h"
#include "terminal_encoding.h"

/* UTF-8 text as the output takes it: in a terminal's encoding, else as it is. */
static std::string ForOutput(Output output, const std::string& utf8)
{
    return OnTerminal(output) ? InTerminalEncoding(utf8) : utf8;
}

void PlatformShow(const std::string& lines)
{
    std::string shown = ForOutput(STANDARD_OUTPUT, lines);
    if (Editing())
        ShowAbovePrompt(shown);
    else
        QueueBytes(STANDARD_OUTPUT, shown);
}

long PlatformFlushOutput(std::string* error)
{
    return WriteOutputs(error);
}

void PlatformReport(const std::string& line)
{
    std::string shown = ForOutput(STANDARD_ERROR, line + "\n");
    if (Editing() && ErrorsJoinOutput())
        ShowAbovePrompt(shown);
    else
        QueueBytes(STANDARD_ERROR, shown);
}

bool PlatformReportsInOutput()
{
    return ErrorsJoinOutput();
}

const char* PlatformLicence()
{
    return "This binary links GNU readline and is distributed under the GNU GPL, version 3 or later.";
}

void PlatformStop()
{
    StopEditing();
    CloseOutputs();
}
