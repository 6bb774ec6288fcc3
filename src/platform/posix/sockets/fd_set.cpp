/*
 * Winsock's fd_set: a counted list of at most FD_SETSIZE sockets, in the order they came.
 * Beside the list, each socket below FD_INDEXED_SOCKETS has its position noted, so that the
 * caller's rebuild of its sets every pass, and its look-ups after select, cost one step per
 * socket and not one per member already there. A noted position counts only where the list
 * holds that socket, so a stale one, after FD_ZERO or a count a caller has cut, just misses.
 */
#include "platform_api.h"

static_assert(FD_SETSIZE <= 255, "a position fits in a byte");

/* The index of s in the set, or fd_count when it is not there. */
static u_int FindMember(SOCKET s, const fd_set* set)
{
    if (s < FD_INDEXED_SOCKETS) {
        u_int at = set->position[s];
        return at < set->fd_count && set->fd_array[at] == s ? at : set->fd_count;
    }
    u_int at = 0;
    while (at < set->fd_count && set->fd_array[at] != s)
        at++;
    return at;
}

/* Puts s at index at of the list, noting its position. */
static void Place(fd_set* set, u_int at, SOCKET s)
{
    set->fd_array[at] = s;
    if (s < FD_INDEXED_SOCKETS)
        set->position[s] = (unsigned char)at;
}

void FdSetClear(fd_set* set)
{
    set->fd_count = 0;
    memset(set->position, 0, sizeof set->position); /* no position is ever read unwritten */
}

void FdSetAppend(SOCKET s, fd_set* set)
{
    if (set->fd_count < FD_SETSIZE && FindMember(s, set) == set->fd_count) {
        Place(set, set->fd_count, s);
        set->fd_count++;
    }
}

int __WSAFDIsSet(SOCKET s, fd_set* set)
{
    return FindMember(s, set) < set->fd_count;
}

int FdSetKeep(fd_set* set, const bool* keep)
{
    u_int kept = 0;
    for (u_int i = 0; i < set->fd_count; i++)
        if (keep[i])
            Place(set, kept++, set->fd_array[i]);
    set->fd_count = kept;
    return (int)kept;
}
