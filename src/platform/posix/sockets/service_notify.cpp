/*
 * Readiness for systemd through Debian's libsystemd. Windows has no such manager: the exe never
 * sends it, and off systemd (no NOTIFY_SOCKET) the native build behaves as the exe does.
 *
 * libsystemd is loaded only when systemd asks for readiness: linked in, it and the libraries it
 * needs would be mapped into every run of the relay, a service or not, for one call.
 */
#include "service_notify.h"

#include <dlfcn.h>
#include <stdlib.h>

typedef int (*NotifyCall)(int unsetEnvironment, const char* state);

void NotifyServiceReady(void)
{
    if (getenv("NOTIFY_SOCKET") == NULL)
        return;
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
        return; /* a manager that asks without the library to answer it: the start times out */
    NotifyCall notify = (NotifyCall)dlsym(library, "sd_notify");
    /* A manager that cannot be reached changes nothing for the relay, so the result is not needed. */
    if (notify != NULL)
        (void)notify(0, "READY=1");
}
