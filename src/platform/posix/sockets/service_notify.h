/*
 * Telling a service manager that the server serves: systemd starts a Type=notify unit only once
 * it hears so, and a relay that never listens then shows as failed rather than as running.
 */
#ifndef QUILLMOOT_SERVICE_NOTIFY_H
#define QUILLMOOT_SERVICE_NOTIFY_H

/* Sends READY=1 to the manager named by NOTIFY_SOCKET; does nothing when that is not set. */
void NotifyServiceReady(void);

#endif
