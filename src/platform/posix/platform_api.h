/*
 * Our own platform for POSIX: the few Win32 dialog, thread and Windows Sockets calls the
 * program makes (their rules are listed in src/platform.h), declared with Win32's names.
 * The functions have C++ linkage, so they never stand in for the C library's own.
 */
#ifndef QUILLMOOT_PLATFORM_API_H
#define QUILLMOOT_PLATFORM_API_H

/*
 * The build defines FD_SETSIZE, the capacity of Winsock's counted fd_set, once for every file.
 * The C library's <sys/select.h>, which <stdlib.h> brings in, owns fd_set and FD_* and sets
 * FD_SETSIZE to its own 1024 the first time a file includes it: Winsock's counted fd_set takes
 * those names over below, so this header must come before any of the C library's.
 */
#ifndef FD_SETSIZE
#error "the build defines FD_SETSIZE for every file"
#endif
#if defined(__FD_SETSIZE) && FD_SETSIZE == __FD_SETSIZE
#error "include the platform before the C library's headers: they set FD_SETSIZE to their own"
#endif
#pragma push_macro("FD_SETSIZE")
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ZERO
#undef FD_ISSET
#pragma pop_macro("FD_SETSIZE")

/* Win32 types and values */
#define WINAPI
#define CALLBACK
#define TRUE 1
#define FALSE 0
typedef int BOOL;
typedef unsigned int UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t INT_PTR;
typedef size_t SIZE_T;
typedef void* LPVOID;
typedef void* HANDLE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef void* LPSECURITY_ATTRIBUTES;
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

#define WM_CLOSE 0x0010
#define SW_SHOWDEFAULT 10
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define DS_SETFONT 0x40L
#define WM_INITDIALOG 0x0110
#define MAKEINTRESOURCE(id) ((LPSTR)(uintptr_t)(WORD)(id))
#define MAKEWORD(low, high) ((WORD)(((low)&0xff) | (((high)&0xff) << 8)))

/* The program's entry point, called by the runtime's start-up. */
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd);

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC procedure,
                        LPARAM parameter);
BOOL EndDialog(HWND dialog, INT_PTR result);
UINT GetDlgItemTextA(HWND dialog, int controlId, LPSTR text, int count);
BOOL SetDlgItemTextA(HWND dialog, int controlId, LPCSTR text);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE procedure,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);

/* Windows Sockets */
typedef uintptr_t SOCKET;
#define INVALID_SOCKET ((SOCKET)~0)
#define SOCKET_ERROR (-1)
#define AF_INET 2
#define SOCK_STREAM 1
#define INADDR_ANY 0u
#define SOMAXCONN 0x7fffffff
#define FIONBIO ((long)0x8004667e)

/* Winsock's address types under names of their own, apart from the C library's types of the
 * same names, which the layer's system side sees (bsd_sockets.cpp). */
#define in_addr WinsockInAddr
#define sockaddr WinsockSockaddr
#define sockaddr_in WinsockSockaddrIn
struct in_addr {
    uint32_t s_addr;
};
struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};
struct sockaddr_in {
    short sin_family;
    u_short sin_port;
    struct in_addr sin_addr;
    char sin_zero[8];
};
typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
} WSADATA;

#define fd_set WinsockFdSet
/* The sockets below this bound have their place in a set indexed (fd_set.cpp); higher ones are searched for. */
#define FD_INDEXED_SOCKETS 512
typedef struct fd_set {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
    /* Beside Winsock's two fields, the layer's own: where each indexed socket stands in
     * fd_array, believed only when fd_array holds it there, so that FD_SET and FD_ISSET need
     * no search of the list. */
    unsigned char position[FD_INDEXED_SOCKETS];
} fd_set;
/* Appends a socket not yet in the set while there is room, as Winsock 2 does. */
#define FD_SET(fd, set) FdSetAppend((SOCKET)(fd), (set))
#define FD_ZERO(set) FdSetClear(set)
#define FD_ISSET(fd, set) __WSAFDIsSet((SOCKET)(fd), (set))

int WSAStartup(WORD versionRequested, WSADATA* data);
SOCKET socket(int family, int type, int protocol);
u_short htons(u_short value);
int bind(SOCKET s, const struct sockaddr* address, int length);
int listen(SOCKET s, int backlog);
int ioctlsocket(SOCKET s, long command, u_long* argument);
int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const struct timeval* timeout);
int __WSAFDIsSet(SOCKET s, fd_set* set);
void FdSetAppend(SOCKET s, fd_set* set);
void FdSetClear(fd_set* set);
/* Keeps, in order, only the members whose flag in keep is set (one per member); returns how many stay. */
int FdSetKeep(fd_set* set, const bool* keep);
SOCKET accept(SOCKET s, struct sockaddr* address, int* length);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int closesocket(SOCKET s);

#endif
