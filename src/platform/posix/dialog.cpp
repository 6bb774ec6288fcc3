/*
 * The dialog manager: one modal dialog at a time, built from the program's compiled template.
 * The thread that runs DialogBoxParamA owns it; reads and writes of its controls' texts from
 * other threads are queued to that thread, and the caller waits until they are carried out.
 * Off a terminal, what each change of a control's text adds is written to standard output.
 */
#include "platform_api.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "dialog_template.h"
#include "module.h"
#include "painter.h"
#include "terminal.h"


/*
 * A handoff costs two thread wake-ups, which are dear beside the work itself. So each side,
 * just after a handoff, watches a little while for the next before it sleeps: the worker
 * for its answer, the dialog's thread for the next request. Never while idle, and not at all
 * on a single core, where the other side could not run meanwhile.
 */
enum { SPIN_NS = 100000 };

/* A read (text == NULL) or write of a control's text, carried out on the dialog's thread. */
struct TextRequest {
    int controlId;
    char* buffer;
    int count;
    const char* text;
    UINT result;
    int done;
    TextRequest* next;
};

struct DialogWindow {
    HWND handle;
    DialogTemplate layout;
    char* texts[DIALOG_CONTROLS_MAX];
    size_t lastRead[DIALOG_CONTROLS_MAX]; /* how much of each text the last read gave back */
    DLGPROC procedure;
    pthread_t owner;
    bool ending;
    INT_PTR result;
    bool onTerminal;
    bool dirty; /* the texts changed since they were last handed to the painter */
    TextRequest* requests;
    TextRequest** requestsTail;
    int queued;    /* requests waiting, read without the lock by the spinning dialog thread */
    bool spinning; /* the dialog thread watches queued: no wake-up needed */
};

static pthread_mutex_t dialogLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t requestDone = PTHREAD_COND_INITIALIZER;
static DialogWindow* liveDialog;    /* under dialogLock */
static int sleepingCallers;         /* under dialogLock: callers asleep on requestDone */
static uintptr_t lastHandle;        /* under dialogLock */
static int wakePipe[2] = {-1, -1};  /* requests, and signals turned into messages */

static long long NowNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

static long long NowMs(void)
{
    return NowNs() / 1000000;
}

/* Watches *flag for up to SPIN_NS on a machine of more than one core; whether it became non-zero. */
static bool SpinFor(const int* flag)
{
    static const bool worthIt = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    if (!worthIt)
        return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
    long long until = NowNs() + SPIN_NS;
    for (int i = 0;; i++) {
        if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0)
            return true;
        if (i % 64 == 63 && NowNs() > until)
            return false;
    }
}

static void Wake(char why)
{
    int saved = errno;
    ssize_t ignored = write(wakePipe[1], &why, 1);
    (void)ignored;
    errno = saved;
}

static void OnSignal(int number)
{
    Wake(number == SIGWINCH ? 'w' : 'c');
}

static int ControlIndex(const DialogWindow* dialog, int controlId)
{
    for (int i = 0; i < dialog->layout.controlCount; i++)
        if (dialog->layout.controls[i].id == controlId)
            return i;
    return -1;
}

/* Off a terminal, writes what a new text adds: what follows the part last read back, if it kept that. */
static void LogChange(DialogWindow* dialog, int index, const char* text)
{
    size_t kept = dialog->lastRead[index];
    if (strncmp(dialog->texts[index], text, kept) != 0 || strlen(text) < kept)
        kept = 0;
    WriteOutput(text + kept, strlen(text + kept));
}

/* Carries out one request on the dialog's thread. */
static void CarryOut(DialogWindow* dialog, TextRequest* request)
{
    int index = ControlIndex(dialog, request->controlId);
    if (request->text == NULL) {
        size_t length = 0;
        if (index >= 0 && request->count > 0) {
            length = strnlen(dialog->texts[index], (size_t)request->count - 1);
            memcpy(request->buffer, dialog->texts[index], length);
            dialog->lastRead[index] = length;
        }
        if (request->count > 0)
            request->buffer[length] = '\0';
        request->result = (UINT)length;
        return;
    }
    char* copy = index >= 0 ? strdup(request->text) : NULL;
    if (copy == NULL) {
        request->result = FALSE;
        return;
    }
    if (!dialog->onTerminal)
        LogChange(dialog, index, copy);
    free(dialog->texts[index]);
    dialog->texts[index] = copy;
    dialog->lastRead[index] = 0;
    dialog->dirty = true;
    request->result = TRUE;
}

/* Has the dialog's thread carry out the request, waiting for it; a gone dialog reads empty and writes nothing. */
static UINT Submit(HWND handle, TextRequest* request)
{
    pthread_mutex_lock(&dialogLock);
    DialogWindow* dialog = liveDialog != NULL && liveDialog->handle == handle ? liveDialog : NULL;
    if (dialog == NULL) {
        if (request->text == NULL && request->count > 0)
            request->buffer[0] = '\0';
        request->result = 0;
        pthread_mutex_unlock(&dialogLock);
        return 0;
    }
    if (pthread_equal(dialog->owner, pthread_self())) {
        CarryOut(dialog, request);
        pthread_mutex_unlock(&dialogLock);
        return request->result;
    }
    *dialog->requestsTail = request;
    dialog->requestsTail = &request->next;
    __atomic_add_fetch(&dialog->queued, 1, __ATOMIC_RELEASE);
    if (!dialog->spinning)
        Wake('r');
    pthread_mutex_unlock(&dialogLock);
    if (!SpinFor(&request->done)) {
        pthread_mutex_lock(&dialogLock);
        while (!__atomic_load_n(&request->done, __ATOMIC_ACQUIRE)) {
            sleepingCallers++;
            pthread_cond_wait(&requestDone, &dialogLock);
            sleepingCallers--;
        }
        pthread_mutex_unlock(&dialogLock);
    }
    return request->result;
}

UINT GetDlgItemTextA(HWND dialog, int controlId, LPSTR text, int count)
{
    TextRequest request = {controlId, text, count, NULL, 0, 0, NULL};
    return Submit(dialog, &request);
}

BOOL SetDlgItemTextA(HWND dialog, int controlId, LPCSTR text)
{
    TextRequest request = {controlId, NULL, 0, text, 0, 0, NULL};
    return (BOOL)Submit(dialog, &request);
}

BOOL EndDialog(HWND handle, INT_PTR result)
{
    pthread_mutex_lock(&dialogLock);
    bool found = liveDialog != NULL && liveDialog->handle == handle;
    if (found) {
        liveDialog->result = result;
        __atomic_store_n(&liveDialog->ending, true, __ATOMIC_RELEASE);
        Wake('e');
    }
    pthread_mutex_unlock(&dialogLock);
    return found;
}

static void FreeDialogWindow(DialogWindow* dialog)
{
    for (int i = 0; i < dialog->layout.controlCount; i++)
        free(dialog->texts[i]);
    free(dialog);
}

/* Builds the dialog from the template named by id in the instance's resources; NULL if it cannot. */
static DialogWindow* CreateDialogWindow(HINSTANCE instance, LPCSTR templateName, DLGPROC procedure)
{
    const unsigned char* data;
    size_t size;
    uintptr_t id = (uintptr_t)templateName;
    DialogWindow* dialog = (DialogWindow*)calloc(1, sizeof *dialog);
    if (dialog == NULL || instance == NULL || id > 0xffff ||
        !FindResourceData(instance->resources, instance->resourcesSize, RES_TYPE_DIALOG, (int)id, &data, &size) ||
        !ParseDialogTemplate(data, size, &dialog->layout)) {
        free(dialog);
        return NULL;
    }
    for (int i = 0; i < dialog->layout.controlCount; i++)
        dialog->texts[i] = strdup(dialog->layout.controls[i].text);
    dialog->procedure = procedure;
    dialog->owner = pthread_self();
    dialog->requestsTail = &dialog->requests;
    return dialog;
}

/* Ends the dialog: the handle stops naming a window and every waiting caller is answered as by a gone one. */
static void DestroyDialogWindow(DialogWindow* dialog)
{
    pthread_mutex_lock(&dialogLock);
    liveDialog = NULL;
    for (TextRequest *request = dialog->requests, *next; request != NULL; request = next) {
        next = request->next; /* the caller may go on once done is set */
        if (request->text == NULL && request->count > 0)
            request->buffer[0] = '\0';
        request->result = 0;
        __atomic_store_n(&request->done, 1, __ATOMIC_RELEASE);
    }
    pthread_cond_broadcast(&requestDone);
    pthread_mutex_unlock(&dialogLock);
    FreeDialogWindow(dialog);
}

static void ServeRequests(DialogWindow* dialog)
{
    pthread_mutex_lock(&dialogLock);
    TextRequest* request = dialog->requests;
    dialog->requests = NULL;
    dialog->requestsTail = &dialog->requests;
    __atomic_store_n(&dialog->queued, 0, __ATOMIC_RELAXED);
    while (request != NULL) {
        TextRequest* next = request->next; /* the caller may go on once done is set */
        CarryOut(dialog, request);
        __atomic_store_n(&request->done, 1, __ATOMIC_RELEASE);
        request = next;
    }
    if (sleepingCallers > 0)
        pthread_cond_broadcast(&requestDone);
    pthread_mutex_unlock(&dialogLock);
}

/*
 * Serves requests as long as the next follows within SPIN_NS of the last, for at most half a
 * frame, so that signals and repaints are not held up by a busy worker. Meanwhile
 * callers need not wake this thread; a request that comes as it stops watching is seen by
 * the loop, which then does not sleep.
 */
static void ServeRequestsWhileBusy(DialogWindow* dialog)
{
    pthread_mutex_lock(&dialogLock);
    dialog->spinning = true;
    pthread_mutex_unlock(&dialogLock);
    long long until = NowMs() + 8; /* half a frame */
    do
        ServeRequests(dialog);
    while (NowMs() < until && SpinFor(&dialog->queued));
    pthread_mutex_lock(&dialogLock);
    dialog->spinning = false;
    pthread_mutex_unlock(&dialogLock);
}

/* Handles what woke the loop: a close from a signal, a terminal resize; requests are served after. */
static void ReadWakeReasons(DialogWindow* dialog)
{
    char reasons[64];
    ssize_t count = read(wakePipe[0], reasons, sizeof reasons);
    for (ssize_t i = 0; i < count; i++) {
        if (reasons[i] == 'c')
            dialog->procedure(dialog->handle, WM_CLOSE, 0, 0);
        else if (reasons[i] == 'w')
            dialog->dirty = true;
    }
}

/* Runs the dialog's loop until EndDialog: requests at once, changed texts to the painter. */
static void RunDialogLoop(DialogWindow* dialog)
{
    bool keyboard = dialog->onTerminal && isatty(STDIN_FILENO);
    while (!__atomic_load_n(&dialog->ending, __ATOMIC_ACQUIRE)) {
        int wait = __atomic_load_n(&dialog->queued, __ATOMIC_ACQUIRE) != 0 ? 0 : -1;
        struct pollfd watched[2] = {{wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(watched, keyboard ? 2 : 1, wait) > 0) {
            if (watched[0].revents & POLLIN)
                ReadWakeReasons(dialog);
            char keys[64]; /* Esc, Enter and every other key: the dialog handles no commands */
            if (keyboard && (watched[1].revents & POLLIN) && read(STDIN_FILENO, keys, sizeof keys) <= 0)
                keyboard = false;
        }
        ServeRequestsWhileBusy(dialog);
        if (dialog->dirty && dialog->onTerminal)
            PainterShow(dialog->texts);
        dialog->dirty = false;
    }
}

static const int CAUGHT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};
enum { CAUGHT_COUNT = sizeof CAUGHT_SIGNALS / sizeof CAUGHT_SIGNALS[0] };

static void CatchSignals(struct sigaction* previous)
{
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < CAUGHT_COUNT; i++)
        sigaction(CAUGHT_SIGNALS[i], &action, &previous[i]);
}

static void RestoreSignals(const struct sigaction* previous)
{
    for (int i = 0; i < CAUGHT_COUNT; i++)
        sigaction(CAUGHT_SIGNALS[i], &previous[i], NULL);
}

/*
 * Shows the modal dialog: WM_INITDIALOG first, then the loop until EndDialog. Ctrl+C, SIGTERM
 * and SIGHUP arrive as WM_CLOSE. Returns EndDialog's result, or -1 if the dialog cannot be made.
 */
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC procedure, LPARAM parameter)
{
    (void)owner;
    if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    DialogWindow* dialog = CreateDialogWindow(instance, templateName, procedure);
    pthread_mutex_lock(&dialogLock);
    bool taken = liveDialog != NULL;
    if (dialog != NULL && !taken) {
        dialog->handle = (HWND)++lastHandle;
        liveDialog = dialog;
    }
    pthread_mutex_unlock(&dialogLock);
    if (dialog == NULL || taken) {
        if (dialog != NULL)
            FreeDialogWindow(dialog);
        return -1;
    }
    struct sigaction previous[CAUGHT_COUNT];
    CatchSignals(previous);
    dialog->procedure(dialog->handle, WM_INITDIALOG, 0, parameter);
    dialog->onTerminal = PainterStart(&dialog->layout);
    dialog->dirty = true;
    for (int i = 0; !dialog->onTerminal && i < dialog->layout.controlCount; i++)
        WriteOutput(dialog->texts[i], strlen(dialog->texts[i]));
    RunDialogLoop(dialog);
    INT_PTR result = dialog->result;
    if (dialog->onTerminal)
        PainterStop(); /* before the template it paints from goes */
    DestroyDialogWindow(dialog);
    RestoreSignals(previous);
    return result;
}
