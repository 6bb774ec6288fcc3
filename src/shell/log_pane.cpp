/* The log pane: the dialog's one control, and the only place the system reports to. */
#include "../quillmoot.h"

enum {
    LOG_BUF_SIZE = 10000,
    LOG_READ_MAX = 1000
};

/*
 * Appends text to the pane: the pane's first LOG_READ_MAX - 1 characters, then as much of
 * text as fits in LOG_BUF_SIZE - 1. Skips the append when no scratch buffer can be had. The
 * scratch buffer is not zeroed: only what lies before the NUL that ends the read is ever used,
 * and clearing all LOG_BUF_SIZE bytes cost more than the rest of the append.
 */
void AppendLog(HWND dialog, const char* text)
{
    char* scratch = (char*)malloc(LOG_BUF_SIZE);
    if (scratch == NULL)
        return;
    scratch[0] = '\0'; /* what a read that fails leaves, with its result of 0 */
    UINT kept = GetDlgItemTextA(dialog, IDC_LOG, scratch, LOG_READ_MAX);
    strncat(scratch + kept, text, LOG_BUF_SIZE - 1 - kept);
    SetDlgItemTextA(dialog, IDC_LOG, scratch);
    free(scratch);
}
