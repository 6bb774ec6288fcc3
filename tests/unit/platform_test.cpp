// Our platform layer against the rules the program relies on: the counted fd_set and select,
// the dialog built from the compiled template, the static control's layout and clipping, and
// the pane's reads and writes from any thread.
#include "dialog_fixture.h" // first: the platform comes before the C library's headers

#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dialog_template.h"
#include "host_descriptors.h"
#include "loopback.h"
#include "terminal_screen.h"

namespace {

TEST(FdSet, IsACountedListThatSkipsDuplicatesAndStopsWhenFull)
{
    fd_set set;
    FD_ZERO(&set);
    EXPECT_EQ(set.fd_count, 0u);
    FD_SET(7, &set);
    FD_SET(7, &set);
    EXPECT_EQ(set.fd_count, 1u);
    for (SOCKET s = 100; s < 100 + 2 * FD_SETSIZE; s++)
        FD_SET(s, &set);
    EXPECT_EQ(set.fd_count, (u_int)FD_SETSIZE);
    EXPECT_EQ(FD_SETSIZE, MAX_CLIENTS + 1);
    EXPECT_TRUE(FD_ISSET(7, &set));
    EXPECT_TRUE(FD_ISSET(100 + FD_SETSIZE - 2, &set));
    EXPECT_FALSE(FD_ISSET(100 + FD_SETSIZE - 1, &set));
}

// The members of a set, in order.
std::vector<SOCKET> Members(const fd_set& set)
{
    return std::vector<SOCKET>(set.fd_array, set.fd_array + set.fd_count);
}

TEST(FdSet, FindsItsMembersWhateverTheSetHeldBefore)
{
    // Sockets below and above the layer's index, and a set reused after FD_ZERO and after a
    // count cut by hand: what it held before is no member, and goes in again where it belongs.
    for (SOCKET base : {(SOCKET)3, (SOCKET)FD_INDEXED_SOCKETS - 1, (SOCKET)5000}) {
        SCOPED_TRACE(base);
        fd_set set;
        FD_ZERO(&set);
        for (SOCKET s : {base, base + 1, base + 2, base + 1})
            FD_SET(s, &set);
        EXPECT_EQ(Members(set), (std::vector<SOCKET>{base, base + 1, base + 2}));
        set.fd_count = 1;
        EXPECT_FALSE(FD_ISSET(base + 2, &set));
        FD_SET(base + 2, &set);
        FD_SET(base, &set);
        EXPECT_EQ(Members(set), (std::vector<SOCKET>{base, base + 2}));
        FD_ZERO(&set);
        for (SOCKET s : {base, base + 1, base + 2})
            EXPECT_FALSE(FD_ISSET(s, &set));
        FD_SET(base + 2, &set);
        FD_SET(base, &set);
        FD_SET(base + 2, &set);
        EXPECT_EQ(Members(set), (std::vector<SOCKET>{base + 2, base}));
        EXPECT_TRUE(FD_ISSET(base, &set) && FD_ISSET(base + 2, &set) && !FD_ISSET(base + 1, &set));
    }
}

// A socket listening on a loopback port, or INVALID_SOCKET.
SOCKET Listen(u_short port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = 0x0100007f; // 127.0.0.1 in network order
    if (bind(s, (sockaddr*)&addr, sizeof addr) == SOCKET_ERROR || listen(s, SOMAXCONN) == SOCKET_ERROR) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Waits for reading on every socket of readable and writing on every one of writable, no time limit.
std::vector<SOCKET> Ready(std::vector<SOCKET> readable, std::vector<SOCKET> writable)
{
    fd_set read, write;
    FD_ZERO(&read);
    FD_ZERO(&write);
    for (SOCKET s : readable)
        FD_SET(s, &read);
    for (SOCKET s : writable)
        FD_SET(s, &write);
    int count = select(12345, &read, &write, NULL, NULL);
    std::vector<SOCKET> ready(read.fd_array, read.fd_array + read.fd_count);
    ready.insert(ready.end(), write.fd_array, write.fd_array + write.fd_count);
    EXPECT_EQ(count, (int)ready.size());
    return ready;
}

TEST(Sockets, SelectIgnoresItsFirstArgumentAndKeepsOnlyTheReadyMembers)
{
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    SOCKET quiet = Listen(7778), busy = Listen(7779);
    ASSERT_NE(quiet, INVALID_SOCKET);
    ASSERT_NE(busy, INVALID_SOCKET);
    EXPECT_EQ(Listen(7778), INVALID_SOCKET) << "a port another socket listens on is refused";

    SOCKET client = (SOCKET)ConnectLoopback(7779, 0);
    EXPECT_EQ(Ready({quiet, busy}, {}), (std::vector<SOCKET>{busy}));
    {
        // What select leaves is a set like any other: its members are found, the others go in again.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(quiet, &set);
        FD_SET(busy, &set);
        ASSERT_EQ(select(0, &set, NULL, NULL, NULL), 1);
        EXPECT_TRUE(FD_ISSET(busy, &set));
        EXPECT_FALSE(FD_ISSET(quiet, &set));
        FD_SET(quiet, &set);
        FD_SET(busy, &set);
        EXPECT_EQ(Members(set), (std::vector<SOCKET>{busy, quiet}));
    }
    EXPECT_EQ(Ready({quiet}, {client}), (std::vector<SOCKET>{client}));

    // descriptors far above the C library's FD_SETSIZE of 1024
    SOCKET high = (SOCKET)HostMoveDescriptor((int)busy, 1500);
    ASSERT_EQ(high, (SOCKET)1500);
    EXPECT_EQ(Ready({quiet, high}, {}), (std::vector<SOCKET>{high}));

    SOCKET server = accept(high, NULL, NULL);
    ASSERT_NE(server, INVALID_SOCKET);
    u_long on = 1;
    EXPECT_EQ(ioctlsocket(server, FIONBIO, &on), 0);
    char buffer[4];
    EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), SOCKET_ERROR) << "non-blocking: nothing there yet";
    EXPECT_EQ(send(client, "hi", 2, 0), 2);
    EXPECT_EQ(Ready({server}, {}), (std::vector<SOCKET>{server}));
    EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), 2);

    // A send to a peer that is gone fails; it never raises SIGPIPE.
    closesocket(client);
    int result = 0;
    for (int i = 0; i < 100 && result != SOCKET_ERROR; i++)
        result = send(server, "x", 1, 0);
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_LT(recv(server, buffer, sizeof buffer, 0), 1) << "the peer is gone";
    for (SOCKET s : {quiet, high, server})
        closesocket(s);
}

TEST(Sockets, SelectWatchesTwoFullSetsOfDistinctSockets)
{
    // Sockets never connected count as hung up: ready for reading and for writing alike.
    std::vector<SOCKET> readable, writable;
    for (int i = 0; i < FD_SETSIZE; i++) {
        readable.push_back(socket(AF_INET, SOCK_STREAM, 0));
        writable.push_back(socket(AF_INET, SOCK_STREAM, 0));
    }
    std::vector<SOCKET> ready = Ready(readable, writable);
    EXPECT_EQ(ready.size(), 2u * FD_SETSIZE);
    // A socket in both sets is ready in both.
    EXPECT_EQ(Ready({readable[0], writable[0]}, {writable[0], readable[0]}),
              (std::vector<SOCKET>{readable[0], writable[0], writable[0], readable[0]}));
    for (SOCKET s : ready)
        closesocket(s);
}

// A connection on a loopback port: the peer's end and the accepted end.
struct Connection {
    SOCKET listener, peer, served;
    ~Connection()
    {
        for (SOCKET s : {listener, peer, served})
            closesocket(s);
    }
};

Connection Connect(u_short port)
{
    SOCKET listener = Listen(port);
    SOCKET peer = (SOCKET)ConnectLoopback(port, 0);
    return Connection{listener, peer, accept(listener, NULL, NULL)};
}

TEST(Sockets, AcceptedConnectionsSendAtOnceWithoutNaglesAlgorithm)
{
    Connection connection = Connect(7781);
    ASSERT_NE(connection.served, INVALID_SOCKET);
    EXPECT_EQ(HostNoDelay((int)connection.served), 1);
}

TEST(Sockets, SelectWaitsOutATimeOutOfMoreThanTwentyFourDays)
{
    // 4,294,968 s: in milliseconds more than an int holds, and 704 ms if cut to 32 bits
    Connection connection = Connect(7782);
    ASSERT_NE(connection.served, INVALID_SOCKET);
    std::thread later([&connection] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        send(connection.peer, "x", 1, 0);
    });
    fd_set read;
    FD_ZERO(&read);
    FD_SET(connection.served, &read);
    timeval longWait = {4294968, 0};
    EXPECT_EQ(select(0, &read, NULL, NULL, &longWait), 1) << "select returned before the text came";
    later.join();
}

// A socket bound to 127.0.0.1 at port, not yet listening; INVALID_SOCKET if bind fails.
SOCKET Bound(u_short port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = 0x0100007f;
    if (bind(s, (sockaddr*)&addr, sizeof addr) == SOCKET_ERROR) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

TEST(Sockets, BindFailsWhileAnotherSocketHoldsTheAddressYetARestartBindsBesideLingeringConnections)
{
    // Two copies starting together: the second bind fails before either listens.
    SOCKET first = Bound(7780);
    ASSERT_NE(first, INVALID_SOCKET);
    EXPECT_EQ(Bound(7780), INVALID_SOCKET) << "a second socket took an address already bound";
    ASSERT_EQ(listen(first, SOMAXCONN), 0);
    EXPECT_EQ(Bound(7780), INVALID_SOCKET) << "a second socket took an address already listened on";

    // A connection the server closed first lingers (TIME_WAIT) after its run has ended.
    int peer = ConnectLoopback(7780, 0);
    ASSERT_GE(peer, 0);
    SOCKET served = accept(first, NULL, NULL);
    ASSERT_NE(served, INVALID_SOCKET);
    closesocket(served);
    closesocket((SOCKET)peer);
    closesocket(first);
    SOCKET restarted = Bound(7780);
    EXPECT_NE(restarted, INVALID_SOCKET) << "a restart could not bind beside a lingering connection";
    EXPECT_EQ(listen(restarted, SOMAXCONN), 0);
    closesocket(restarted);
}

TEST(DialogTemplate, TheDialogIsBuiltFromTheCompiledTemplate)
{
    const unsigned char* data;
    size_t size;
    ASSERT_TRUE(FindResourceData(QuillmootResourceImage, QuillmootResourceImageSize, RES_TYPE_DIALOG,
                                 IDD_MAIN, &data, &size));
    DialogTemplate dialog;
    ASSERT_TRUE(ParseDialogTemplate(data, size, &dialog));
    EXPECT_EQ(dialog.style, 0x80C808C0u);
    EXPECT_EQ((std::vector<int>{dialog.rect.x, dialog.rect.y, dialog.rect.cx, dialog.rect.cy}),
              (std::vector<int>{0, 0, 207, 156}));
    EXPECT_STREQ(dialog.caption, "Quillmoot");
    EXPECT_EQ(dialog.pointSize, 8);
    EXPECT_STREQ(dialog.typeface, "MS Sans Serif");
    ASSERT_EQ(dialog.controlCount, 1);
    const ControlTemplate& pane = dialog.controls[0];
    EXPECT_EQ(pane.id, IDC_LOG);
    EXPECT_EQ(pane.classAtom, STATIC_CLASS_ATOM);
    EXPECT_EQ(pane.style, 0x50820000u);
    EXPECT_EQ((std::vector<int>{pane.rect.x, pane.rect.y, pane.rect.cx, pane.rect.cy}),
              (std::vector<int>{3, 6, 196, 142}));
    EXPECT_STREQ(pane.text, "Welcome to Quillmoot.\n");
    EXPECT_FALSE(FindResourceData(QuillmootResourceImage, QuillmootResourceImageSize, RES_TYPE_DIALOG, 102,
                                  &data, &size));
    EXPECT_FALSE(ParseDialogTemplate(data, 10, &dialog)) << "a cut template is refused";
}

TEST(DialogManager, AMissingTemplateFailsWithMinusOne)
{
    static HINSTANCE__ program = {QuillmootResourceImage, QuillmootResourceImageSize};
    EXPECT_EQ(DialogBoxParamA(&program, MAKEINTRESOURCE(999), NULL, nullptr, 0), -1);
}

TEST(DialogManager, ACloseRequestThatComesAsADialogEndsDoesNotEndTheNextOne)
{
    static HINSTANCE__ program = {QuillmootResourceImage, QuillmootResourceImageSize};
    DLGPROC endingWhenClosed = [](HWND hwnd, UINT message, WPARAM, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            EndDialog(hwnd, 1);
            raise(SIGTERM); // a close request for a dialog already ending
        }
        return message == WM_INITDIALOG;
    };
    ASSERT_EQ(DialogBoxParamA(&program, MAKEINTRESOURCE(IDD_MAIN), NULL, endingWhenClosed, 0), 1);
    DLGPROC endingByItself = [](HWND hwnd, UINT message, WPARAM, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG)
            std::thread([hwnd] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EndDialog(hwnd, 2);
            }).detach();
        else if (message == WM_CLOSE)
            EndDialog(hwnd, 3);
        return TRUE;
    };
    EXPECT_EQ(DialogBoxParamA(&program, MAKEINTRESOURCE(IDD_MAIN), NULL, endingByItself, 0), 2)
        << "closed by the request left over from the first dialog";
}

// A template of the main dialog's frame with one bordered static control at rect, made here, not by the .rc.
DialogTemplate DialogWithPaneAt(DialogRect rect)
{
    DialogTemplate dialog = {};
    dialog.style = 0x80C808C0;
    dialog.rect = {0, 0, 207, 156};
    strcpy(dialog.caption, "Quillmoot");
    dialog.controlCount = 1;
    dialog.controls[0] = {IDC_LOG, STATIC_CLASS_ATOM, 0x50820000, rect, ""};
    return dialog;
}

// The screen's rows, each cell as its line-drawing character or its text.
std::vector<std::string> Rows(const std::vector<ScreenCell>& screen, int width)
{
    std::vector<std::string> rows;
    for (size_t at = 0; at < screen.size(); at++) {
        if (at % width == 0)
            rows.emplace_back();
        rows.back() +=
            screen[at].line != nullptr ? screen[at].line : std::string(1, (char)screen[at].character);
    }
    return rows;
}

// The text cells of the screen's row y, left to right, without the blanks at either end.
std::string TextOfRow(const std::vector<ScreenCell>& screen, int width, int y)
{
    std::string text;
    for (int x = 0; x < width; x++)
        if (screen[y * width + x].line == nullptr)
            text += (char)screen[y * width + x].character;
    size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

TEST(TerminalScreen, AControlIsClippedToTheClientAreaAsAChildToItsParent)
{
    // The client area is rows 2 to 21; the text's rows are 19 characters wide after the first.
    const struct {
        DialogRect rect;
        const char* row4;  // what the screen's row 4 shows of the text
        const char* row21; // and its last row inside the frame
    } cases[] = {
        {{3, 6, 196, 142}, "Welcome to Quillmoot.", ""}, // the main dialog's own pane, wholly inside
        {{3, 6, 196, 600}, "Welcome to Quillmoot.", "a long line of text"}, // taller than the screen
        {{100, 6, 400, 60}, "Welcome to Quillmoot.", ""},                   // past the right edge
        {{-40, -40, 100, 80}, "ine of text", ""}, // from above and left: the first row
                                                  // and the first columns are cut off
        {{1000, 1000, 50, 50}, "", ""},           // wholly outside
    };
    for (const auto& c : cases) {
        const DialogRect& rect = c.rect;
        SCOPED_TRACE(testing::Message() << rect.x << "," << rect.y << " " << rect.cx << "x" << rect.cy);
        DialogTemplate dialog = DialogWithPaneAt(rect);
        int width, height;
        DialogScreenSize(&dialog, &width, &height);
        ASSERT_EQ(width, 54);
        ASSERT_EQ(height, 23);
        std::vector<ScreenCell> screen(width * height); // exactly the screen: a cell past it is a fault
        std::string text = "Welcome to Quillmoot.\n";
        for (int i = 0; i < 25; i++)
            text += "a long line of text\n";
        text += "last";
        char* texts[DIALOG_CONTROLS_MAX] = {text.data()};
        ASSERT_TRUE(ComposeDialog(&dialog, texts, screen.data()));
        std::vector<std::string> rows = Rows(screen, width);
        std::string edge;
        for (int x = 0; x < width - 2; x++)
            edge += "─";
        EXPECT_EQ(rows.front(), "┌" + edge + "┐");
        EXPECT_EQ(rows.back(), "└" + edge + "┘");
        for (int y = 1; y < height - 1; y++) {
            EXPECT_EQ(rows[y].rfind("│", 0), 0u) << "row " << y;
            EXPECT_EQ(rows[y].substr(rows[y].size() - 3), "│") << "row " << y;
        }
        EXPECT_NE(rows[1].find("Quillmoot"), std::string::npos) << "the caption bar is the dialog's own";
        EXPECT_EQ(TextOfRow(screen, width, 4), c.row4);
        EXPECT_EQ(TextOfRow(screen, width, 21), c.row21);
        for (int y = 2; y < height - 1; y++)
            EXPECT_EQ(TextOfRow(screen, width, y).find("last"), std::string::npos)
                << "row " << y << ": below the pane";
    }
}

std::vector<std::string> Layout(const char* text, int width, int height)
{
    std::vector<TextCell> cells(width * height);
    LayoutStaticText(text, width, height, cells.data());
    std::vector<std::string> rows;
    for (int y = 0; y < height; y++) {
        std::string row;
        for (int x = 0; x < width; x++)
            row += cells[y * width + x].underlined ? '_' : (char)cells[y * width + x].character;
        rows.push_back(row);
    }
    return rows;
}

TEST(StaticText, BreaksAtLineEndsWrapsAtWordsAndShowsNothingBelow)
{
    struct {
        const char* text;
        std::vector<std::string> rows;
    } cases[] = {
        {"ab\ncd", {"ab    ", "cd    ", "      "}},      {"one two three", {"one   ", "two   ", "three "}},
        {"abcdefghij", {"abcdef", "ghij  ", "      "}},  {"a\n\n\n\nhidden", {"a     ", "      ", "      "}},
        {"x&&y &z", {"x&y _ ", "      ", "      "}},     {"crlf\r\nnext", {"crlf  ", "next  ", "      "}},
        {"tab\tbell\a", {"tab   ", "bell? ", "      "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Layout(c.text, 6, 3), c.rows);
    }
}

// How often the thread has given up the processor so far.
long ContextSwitches(pid_t thread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    long total = 0;
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

TEST(TextHandoff, AnotherThreadsReadsAndWritesDoNotWakeTheDialogsThread)
{
    LiveDialog dialog;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the dialog's thread is in its loop
    long before = ContextSwitches(dialog.thread());
    for (int i = 0; i < 200; i++) {
        AppendLog(dialog.handle(), "x");
        std::this_thread::sleep_for(std::chrono::microseconds(300)); // apart, so each call could wake it
    }
    EXPECT_LT(ContextSwitches(dialog.thread()) - before, 20) << "400 calls of the text operations";
}

TEST(TextHandoff, TheDialogsOwnThreadReadsAndWritesToo)
{
    static HINSTANCE__ program = {QuillmootResourceImage, QuillmootResourceImageSize};
    static std::string read;
    DLGPROC procedure = [](HWND hwnd, UINT message, WPARAM, LPARAM) -> INT_PTR {
        if (message != WM_INITDIALOG)
            return FALSE;
        AppendLog(hwnd, "own thread\n");
        char text[64];
        read.assign(text, GetDlgItemTextA(hwnd, IDC_LOG, text, sizeof text));
        EndDialog(hwnd, 7);
        return TRUE;
    };
    EXPECT_EQ(DialogBoxParamA(&program, MAKEINTRESOURCE(IDD_MAIN), NULL, procedure, 0), 7);
    EXPECT_EQ(read, "Welcome to Quillmoot.\nown thread\n");
}

TEST(TextHandoff, ACallerWaitingWhenTheDialogEndsIsAnsweredAsByAGoneDialog)
{
    for (int round = 0; round < 20; round++) {
        LiveDialog dialog;
        HWND handle = dialog.handle();
        std::atomic<bool> reading{false};
        long wrongAnswers = 0;
        bool goneAnswered = false;
        std::thread caller([handle, &reading, &wrongAnswers, &goneAnswered] {
            char text[64];
            // Reads until the dialog answers as a gone one; bounded, in case it never does.
            for (long i = 0; i < 100000000 && !goneAnswered; i++) {
                UINT length = GetDlgItemTextA(handle, IDC_LOG, text, sizeof text);
                reading.store(true);
                goneAnswered = length == 0 && text[0] == '\0';
                if (!goneAnswered && std::string(text, length) != "Welcome to Quillmoot.\n")
                    wrongAnswers++;
            }
        });
        while (!reading.load())
            std::this_thread::yield();
        dialog.Close();
        caller.join();
        EXPECT_TRUE(goneAnswered) << "round " << round;
        EXPECT_EQ(wrongAnswers, 0) << "round " << round
                                   << ": each answer is the live dialog's or a gone one's";
        char text[64] = "unchanged";
        EXPECT_EQ(GetDlgItemTextA(handle, IDC_LOG, text, sizeof text), 0u) << "and it stays gone";
    }
}

} // namespace
