/*
 * The dialog manager: one modal dialog at a time, built from the program's compiled template,
 * and the texts of its controls. The thread that runs DialogBoxParamA owns the dialog and runs
 * its loop; the view chosen as it starts (dialog_view.h) shows every change.
 *
 * On Windows a read or write of a control's text from another thread is a message carried out
 * on the dialog's thread while the caller waits. Here the caller carries it out itself, under
 * the dialog's lock: the texts are all the dialog's threads share, and no dialog procedure of
 * ours handles WM_GETTEXT or WM_SETTEXT, so what a caller sees is the same, without two
 * thread crossings per call.
 */
#include "platform_api.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "dialog_template.h"
#include "dialog_view.h"
#include "module.h"
#include "wake_pipe.h"

/* Where a dialog may show, tried in this order as it starts. */
static const DialogView* const VIEWS[] = {&PAINTER_VIEW, &LOG_STREAM_VIEW};

struct DialogWindow {
    HWND handle;
    DialogTemplate layout;
    char* texts[DIALOG_CONTROLS_MAX]; /* under dialogLock */
    /* Under dialogLock: each text's length, kept with it so that no read or change measures it
     * again, and the size of the block that holds it, which a new text reuses when it fits. */
    size_t lengths[DIALOG_CONTROLS_MAX];
    size_t capacities[DIALOG_CONTROLS_MAX];
    size_t
        lastRead[DIALOG_CONTROLS_MAX]; /* under dialogLock: how much of each text the last read gave back */
    DLGPROC procedure;
    const DialogView* view; /* chosen before the dialog is live, then never changed */
    /* Set by EndDialog on any thread, read and written with __atomic builtins: a std::atomic<bool>
     * would forbid the record's reset by assignment. */
    bool ending;
    INT_PTR result; /* under dialogLock */
};

static pthread_mutex_t dialogLock = PTHREAD_MUTEX_INITIALIZER;
static DialogWindow* liveDialog; /* under dialogLock */
static uintptr_t lastHandle;     /* under dialogLock */

/* The live dialog the handle names, or NULL; under dialogLock. */
static DialogWindow* FindDialog(HWND handle)
{
    return liveDialog != NULL && liveDialog->handle == handle ? liveDialog : NULL;
}

static int ControlIndex(const DialogWindow* dialog, int controlId)
{
    for (int i = 0; dialog != NULL && i < dialog->layout.controlCount; i++)
        if (dialog->layout.controls[i].id == controlId)
            return i;
    return -1;
}

UINT GetDlgItemTextA(HWND handle, int controlId, LPSTR text, int count)
{
    if (count <= 0)
        return 0;
    pthread_mutex_lock(&dialogLock);
    DialogWindow* dialog = FindDialog(handle);
    int index = ControlIndex(dialog, controlId);
    size_t length = 0;
    if (index >= 0) {
        length = dialog->lengths[index] < (size_t)count - 1 ? dialog->lengths[index] : (size_t)count - 1;
        memcpy(text, dialog->texts[index], length);
        dialog->lastRead[index] = length;
    }
    text[length] = '\0';
    pthread_mutex_unlock(&dialogLock);
    return (UINT)length;
}

/*
 * Under dialogLock: tells the view, then puts the text in place of control index's, in the block
 * that holds it, or in larger (which then holds the old block) when it does not fit there.
 */
static void ReplaceText(DialogWindow* dialog, int index, TextSpan text, char** larger)
{
    dialog->view->textChanged(TextSpan{dialog->texts[index], dialog->lengths[index]}, dialog->lastRead[index],
                              text);
    if (text.length >= dialog->capacities[index]) {
        char* old = dialog->texts[index];
        dialog->texts[index] = *larger;
        dialog->capacities[index] = text.length + 1;
        *larger = old;
    }
    memcpy(dialog->texts[index], text.text, text.length + 1);
    dialog->lengths[index] = text.length;
    dialog->lastRead[index] = 0;
}

/*
 * A steady stream of appends reuses the control's block and allocates nothing; a larger block
 * is made outside the lock, so that nobody waits on an allocation, and the lock taken again.
 */
BOOL SetDlgItemTextA(HWND handle, int controlId, LPCSTR text)
{
    TextSpan span = {text, strlen(text)};
    char* larger = NULL;
    for (;;) {
        pthread_mutex_lock(&dialogLock);
        DialogWindow* dialog = FindDialog(handle);
        int index = ControlIndex(dialog, controlId);
        bool room = index >= 0 && (span.length < dialog->capacities[index] || larger != NULL);
        if (room)
            ReplaceText(dialog, index, span, &larger);
        pthread_mutex_unlock(&dialogLock);
        if (room || index < 0) {
            free(larger); /* the old block, or one not needed after all */
            return room;
        }
        larger = (char*)malloc(span.length + 1);
        if (larger == NULL)
            return FALSE;
    }
}

/* Copies text as control index's text in copies, growing its buffer as needed; false when memory is short. */
static bool KeepTextCopy(TextCopies* copies, int index, const char* text)
{
    size_t size = strlen(text) + 1;
    if (size > copies->capacities[index]) {
        char* grown = (char*)realloc(copies->texts[index], size);
        if (grown == NULL)
            return false;
        copies->texts[index] = grown;
        copies->capacities[index] = size;
    }
    memcpy(copies->texts[index], text, size);
    return true;
}

/* The views' source of texts: the live dialog's, copied under the lock. */
static bool CopyLiveTexts(TextCopies* copies)
{
    pthread_mutex_lock(&dialogLock);
    bool copied = liveDialog != NULL;
    for (int i = 0; copied && i < liveDialog->layout.controlCount; i++)
        copied = KeepTextCopy(copies, i, liveDialog->texts[i]);
    pthread_mutex_unlock(&dialogLock);
    return copied;
}

BOOL EndDialog(HWND handle, INT_PTR result)
{
    pthread_mutex_lock(&dialogLock);
    DialogWindow* dialog = FindDialog(handle);
    if (dialog != NULL) {
        dialog->result = result;
        __atomic_store_n(&dialog->ending, true, __ATOMIC_RELEASE);
        WakeDialogLoop(WAKE_END);
    }
    pthread_mutex_unlock(&dialogLock);
    return dialog != NULL;
}

/*
 * The one modal dialog: only its texts come from the heap. It belongs to the thread that
 * reserved it until that thread releases it; other threads reach it only while it is live.
 */
static DialogWindow theDialog;
static bool dialogReserved; /* under dialogLock */

static void FreeTexts(DialogWindow* dialog)
{
    for (int i = 0; i < DIALOG_CONTROLS_MAX; i++) { /* a template refused may give any count */
        free(dialog->texts[i]);
        dialog->texts[i] = NULL;
    }
}

/* Reserves the dialog record for this thread; NULL when another dialog has it. */
static DialogWindow* ReserveDialog(void)
{
    pthread_mutex_lock(&dialogLock);
    bool taken = dialogReserved;
    dialogReserved = true;
    pthread_mutex_unlock(&dialogLock);
    return taken ? NULL : &theDialog;
}

static void ReleaseDialog(DialogWindow* dialog)
{
    FreeTexts(dialog);
    pthread_mutex_lock(&dialogLock);
    dialogReserved = false;
    pthread_mutex_unlock(&dialogLock);
}

/* Builds the dialog from the template named by id in the instance's resources; false if it cannot. */
static bool BuildDialog(DialogWindow* dialog, HINSTANCE instance, LPCSTR templateName, DLGPROC procedure)
{
    const unsigned char* data;
    size_t size;
    uintptr_t id = (uintptr_t)templateName;
    *dialog = DialogWindow{};
    if (instance == NULL || id > 0xffff ||
        !FindResourceData(instance->resources, instance->resourcesSize, RES_TYPE_DIALOG, (int)id, &data,
                          &size) ||
        !ParseDialogTemplate(data, size, &dialog->layout))
        return false;
    for (int i = 0; i < dialog->layout.controlCount; i++) {
        dialog->texts[i] = strdup(dialog->layout.controls[i].text);
        if (dialog->texts[i] == NULL)
            return false;
        dialog->lengths[i] = strlen(dialog->texts[i]);
        dialog->capacities[i] = dialog->lengths[i] + 1;
    }
    dialog->procedure = procedure;
    return true;
}

/* Makes the dialog live: from now on its handle names it. */
static void MakeDialogLive(DialogWindow* dialog)
{
    pthread_mutex_lock(&dialogLock);
    dialog->handle = (HWND)++lastHandle;
    liveDialog = dialog;
    pthread_mutex_unlock(&dialogLock);
}

/*
 * Ends the dialog: from now on its handle names no window, so reads are empty and writes do
 * nothing; then its view stops, and the record is free for the next dialog.
 */
static void DestroyDialog(DialogWindow* dialog)
{
    pthread_mutex_lock(&dialogLock);
    liveDialog = NULL;
    pthread_mutex_unlock(&dialogLock);
    dialog->view->stop();
    ReleaseDialog(dialog);
}

/* Chooses where the dialog shows, once: the first view that starts (the last always does). */
static void StartShowing(DialogWindow* dialog)
{
    for (const DialogView* view : VIEWS) {
        dialog->view = view;
        if (view->start(&dialog->layout, dialog->texts, CopyLiveTexts))
            return;
    }
}

/* Handles what woke the loop: a close from a signal, a terminal resize, an end. */
static void ReadWakeReasons(DialogWindow* dialog, int wakeFd)
{
    char reasons[64];
    ssize_t count = read(wakeFd, reasons, sizeof reasons);
    for (ssize_t i = 0; i < count; i++) {
        if (reasons[i] == WAKE_CLOSE)
            dialog->procedure(dialog->handle, WM_CLOSE, 0, 0);
        else if (reasons[i] == WAKE_RESIZE)
            dialog->view->redraw();
    }
}

/* Runs the dialog's loop until EndDialog: it sleeps until a signal, a key or the end comes. */
static void RunDialogLoop(DialogWindow* dialog, int wakeFd)
{
    bool keyboard = dialog->view->readsKeys && isatty(STDIN_FILENO);
    while (!__atomic_load_n(&dialog->ending, __ATOMIC_ACQUIRE)) {
        struct pollfd watched[2] = {{wakeFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(watched, keyboard ? 2 : 1, -1) <= 0)
            continue; /* a signal: its reason waits on the pipe */
        if (watched[0].revents & POLLIN)
            ReadWakeReasons(dialog, wakeFd);
        char keys[64]; /* Esc, Enter and every other key: the dialog handles no commands */
        if (keyboard && watched[1].revents != 0 && read(STDIN_FILENO, keys, sizeof keys) <= 0)
            keyboard = false;
    }
}

/*
 * Shows the modal dialog: WM_INITDIALOG first, then the loop until EndDialog. Ctrl+C, SIGTERM
 * and SIGHUP arrive as WM_CLOSE. Whatever the terminal or the log's reader does, the dialog
 * is gone within about half a second of EndDialog (its view's stop). Returns EndDialog's
 * result, or -1 if the dialog cannot be made.
 */
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC procedure,
                        LPARAM parameter)
{
    (void)owner;
    int wakeFd = OpenWakePipe();
    DialogWindow* dialog = wakeFd >= 0 ? ReserveDialog() : NULL;
    if (dialog == NULL)
        return -1;
    if (!BuildDialog(dialog, instance, templateName, procedure)) {
        ReleaseDialog(dialog);
        return -1;
    }
    struct sigaction previous[CAUGHT_SIGNALS];
    sigset_t previousMask;
    CatchSignals(previous, &previousMask);
    StartShowing(dialog);
    MakeDialogLive(dialog);
    dialog->procedure(dialog->handle, WM_INITDIALOG, 0, parameter);
    dialog->view->redraw();
    RunDialogLoop(dialog, wakeFd);
    pthread_mutex_lock(&dialogLock);
    INT_PTR result = dialog->result;
    pthread_mutex_unlock(&dialogLock);
    DestroyDialog(dialog);
    RestoreSignals(previous, &previousMask);
    return result;
}
