/* quillmoot-chat's run, the same on every platform; posix/ and win32/ supply chat_platform.h's calls. */
#ifndef QUILLMOOT_CHAT_SESSION_H
#define QUILLMOOT_CHAT_SESSION_H

/* The whole client: connects, then relays between the user and the server until one side ends.
 * Returns the process exit code (0 user left, 1 connection lost, 2 cannot connect or bad usage). */
int ChatMain(int argc, char** argv);

#endif
