/*
 * Readiness for systemd through Debian's libsystemd. Windows has no such manager: the exe never
 * sends it, and off systemd (no NOTIFY_SOCKET) the native build behaves as the exe does.
 */
#include "service_notify.h"

#include <systemd/sd-daemon.h>

void NotifyServiceReady(void)
{
    /* sd_notify returns at once, doing nothing, when NOTIFY_SOCKET is not set; a manager that
       cannot be reached changes nothing for the relay, so its result is not needed. */
    (void)sd_notify(0, "READY=1");
}
