/* quillmoot-chat's entry on POSIX: the locale and the signals, then the core. */
#include "../session.h"
#include "signals.h"

#include <clocale>

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    CatchSignals();
    return ChatMain(argc, argv);
}
