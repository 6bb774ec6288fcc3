/* One report line on standard error, written whole. */
#include "bridge_log.h"

#include "log_form.h"

#include <cstdarg>
#include <cstdio>

void BridgeLog(const char* format, ...)
{
    char line[8192]; /* room for a topic of TOPIC_LIMIT bytes in its log form */
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "quillmoot-bridge: %s\n", line);
}

void LogTakenOver(const std::string& how, const std::string& site)
{
    BridgeLog(
        "%s, the session of the site %s (two bridges under one --name, or one default name); each bridge "
        "needs its own --name. Stopping, so as not to take the session back",
        how.c_str(), LogForm(site).c_str());
}
