/* The log pane: the dialog's one control, and the only place the system reports to. */
#include "../quillmoot.h"

enum {
    LOG_BUF_SIZE = 10000,
    LOG_READ_MAX = 1000
};

/*
 * Appends text to the pane: the pane's first LOG_READ_MAX - 1 characters, then as much of
 * text as fits in LOG_BUF_SIZE - 1. Skips the append when no scratch buffer can be had.
 */
void AppendLog(HWND dialog, const char* text)
{
    char* scratch = (char*)calloc(LOG_BUF_SIZE, 1);
    if (scratch == NULL)
        return;
    GetDlgItemTextA(dialog, IDC_LOG, scratch, LOG_READ_MAX);
    strncat(scratch, text, LOG_BUF_SIZE - 1 - strlen(scratch));
    SetDlgItemTextA(dialog, IDC_LOG, scratch);
    free(scratch);
}
