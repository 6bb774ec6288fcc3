/*
 * The runtime's start-up: makes the process safe to start (closing signals held, standard
 * descriptors open), answers --help and --version as a Linux user expects, else calls WinMain
 * with the program's instance and exits with its result.
 */
#include "platform_api.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include "module.h"
#include "wake_pipe.h"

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

static const char USAGE[] = "Usage: quillmoot\n"
                            "A chat relay server on TCP port 7777 of every IPv4 address, with one window.\n"
                            "It has no options: every other argument is ignored. The manual: man quillmoot\n";

/*
 * Answers a command line that is exactly --help or --version on standard output, before
 * anything listens. Returns false, having written nothing, for every other command line.
 */
static bool AnswerInformationRequest(int argc, char** argv)
{
    if (argc != 2)
        return false;
    if (strcmp(argv[1], "--help") == 0)
        fputs(USAGE, stdout);
    else if (strcmp(argv[1], "--version") == 0)
        fputs("quillmoot " QM_VERSION "\n", stdout);
    else
        return false;
    return true;
}

/* At file scope, not in main: a function's static would need the C++ runtime's guard, and with
 * it libstdc++ mapped into the process for nothing else. */
static HINSTANCE__ program = {QuillmootResourceImage, QuillmootResourceImageSize};

int main(int argc, char** argv)
{
    HoldClosingSignals();
    FillStandardDescriptors();
    if (AnswerInformationRequest(argc, argv))
        return fflush(stdout) == 0 ? 0 : 1;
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
    int result = WinMain(&program, NULL, commandLine, SW_SHOWDEFAULT);
    free(commandLine);
    return result;
}
