/* The runtime's start-up: calls WinMain with the program's instance and exits with its result. */
#include "platform_api.h"

#include <signal.h>

#include "module.h"

/* At file scope, not in main: a function's static would need the C++ runtime's guard, and with
 * it libstdc++ mapped into the process for nothing else. */
static HINSTANCE__ program = {QuillmootResourceImage, QuillmootResourceImageSize};

int main(int argc, char** argv)
{
    /* Windows has no SIGPIPE: writing to a gone peer or reader only fails. */
    signal(SIGPIPE, SIG_IGN);
    size_t length = 1;
    for (int i = 1; i < argc; i++)
        length += strlen(argv[i]) + 1;
    char* commandLine = (char*)calloc(length, 1);
    for (int i = 1; commandLine != NULL && i < argc; i++) {
        strcat(commandLine, argv[i]);
        if (i + 1 < argc)
            strcat(commandLine, " ");
    }
    int result = WinMain(&program, NULL, commandLine, 10 /* SW_SHOWDEFAULT */);
    free(commandLine);
    return result;
}
