/* The runtime's start-up: calls WinMain with the program's instance and exits with its result. */
#include "platform_api.h"

#include <fcntl.h>
#include <signal.h>

#include "module.h"
#include "signals.h"

/*
 * Opens /dev/null onto each of standard input, output and error that is closed, as daemons do,
 * so that no descriptor the program opens later takes one of their numbers and is taken for it.
 */
static void FillStandardDescriptors(void)
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            open("/dev/null", O_RDWR); /* the lowest free number: fd, those below it being open by now */
}

int main(int argc, char** argv)
{
    HoldClosingSignals();
    FillStandardDescriptors();
    /* Windows has no SIGPIPE: writing to a gone peer or reader only fails. */
    signal(SIGPIPE, SIG_IGN);
    static HINSTANCE__ program = {QuillmootResourceImage, QuillmootResourceImageSize};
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
