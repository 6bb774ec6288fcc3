/* A terminal's own descriptor for writing without ever waiting (POSIX only). */
#ifndef QUILLMOOT_TERMINAL_REOPENED_H
#define QUILLMOOT_TERMINAL_REOPENED_H

/*
 * Opens the terminal on fd anew, write-only and non-blocking, so that the descriptor it shares
 * with the shell keeps its flags: through /proc, which needs no name (a chroot or container where
 * the terminal has none), else by the terminal's name. Returns the new descriptor, or -1 when fd
 * is no terminal or neither way opens it.
 */
int ReopenTerminal(int fd);

#endif
