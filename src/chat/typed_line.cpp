/* A line finished at the Windows console, cut where Ctrl+Z ends the input. */
#include "typed_line.h"

bool CutAtEndOfInput(std::string* line)
{
    size_t end = line->find('\x1a');
    if (end == std::string::npos)
        return false;
    line->resize(end);
    return true;
}
