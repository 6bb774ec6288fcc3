/* quillmoot-chat's console on Windows. In a console window the line being typed is edited
 * here, from the console's key events, so that a text arriving meanwhile can be written above
 * it; piped input is read by a thread of its own, since a pipe cannot be waited on. */
#include "../chat_platform.h"
#include "../typed_line.h"
#include "process.h"

#include <windows.h>

static HANDLE input = nullptr;
static HANDLE output = nullptr;
static HANDLE errors = nullptr;
static bool consoleIn = false;  /* input comes from the console's key events */
static bool consoleOut = false; /* standard output is the console: written as UTF-16 */
static bool inputEnded = false;
static DWORD savedInputMode = 0; /* the console's input mode before ours, given back at the end */
static std::wstring prompt;
static std::wstring typed; /* the line being typed, after the prompt */

/* The pipe reader hands over one chunk at a time: chunkReady is set when pipeChunk holds
 * bytes (or the end), chunkTaken when the main thread has taken them. */
static HANDLE chunkReady = nullptr;
static HANDLE chunkTaken = nullptr;
static char pipeChunk[65536];
static DWORD pipeChunkSize = 0; /* 0: the input has ended */

HANDLE InputHandle()
{
    return consoleIn ? input : chunkReady;
}

static std::wstring Wide(const std::string& utf8)
{
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(size), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0], size);
    return text;
}

static std::string Utf8(const std::wstring& wide)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], size, nullptr,
                            nullptr);
    return text;
}

static DWORD WINAPI ReadPipe(LPVOID)
{
    for (;;) {
        DWORD size = 0;
        if (!ReadFile(input, pipeChunk, sizeof pipeChunk, &size, nullptr))
            size = 0;
        pipeChunkSize = size;
        SetEvent(chunkReady);
        if (size == 0)
            return 0;
        WaitForSingleObject(chunkTaken, INFINITE);
    }
}

static void WriteConsoleText(HANDLE console, const std::wstring& text)
{
    DWORD written = 0;
    WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

/* The cells that the prompt and the line being typed take: Ctrl+Z is drawn as ^Z. */
static long DrawnCells()
{
    long cells = static_cast<long>(prompt.size() + typed.size());
    for (wchar_t c : typed)
        cells += c == L'\x1a';
    return cells;
}

/* Erases the prompt and the line being typed: they end at the cursor, one cell a character. */
static void ErasePrompt()
{
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(output, &screen))
        return;
    long width = screen.dwSize.X;
    long end = static_cast<long>(screen.dwCursorPosition.Y) * width + screen.dwCursorPosition.X;
    long start = end - DrawnCells();
    if (start < 0)
        start = 0;
    COORD from = {static_cast<SHORT>(start % width), static_cast<SHORT>(start / width)};
    DWORD cleared = 0;
    FillConsoleOutputCharacterW(output, L' ', static_cast<DWORD>(end - start), from, &cleared);
    SetConsoleCursorPosition(output, from);
}

static void DrawPrompt()
{
    std::wstring shown = prompt;
    for (wchar_t c : typed)
        shown += c == L'\x1a' ? std::wstring(L"^Z") : std::wstring(1, c);
    WriteConsoleText(output, shown);
}

void PlatformOpenInput(const std::string& promptText, bool readInput)
{
    input = GetStdHandle(STD_INPUT_HANDLE);
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    consoleOut = GetConsoleMode(output, &mode) != 0;
    if (!readInput) {
        inputEnded = true;
        return;
    }
    consoleIn = consoleOut && GetConsoleMode(input, &savedInputMode) != 0;
    if (consoleIn) {
        /* Keys one by one, with no echo: the line is drawn here. Ctrl+C still reaches the handler. */
        SetConsoleMode(input, ENABLE_PROCESSED_INPUT);
        prompt = Wide(promptText);
        DrawPrompt();
        return;
    }
    chunkReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    chunkTaken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(CreateThread(nullptr, 0, ReadPipe, nullptr, 0, nullptr));
}

/* One key of the line editor: characters are added, Backspace takes the last one back, Enter
 * finishes the line. Ctrl+Z in a finished line ends the input after the text before it, as it
 * does for Windows programs that read the console. */
static void TypeKey(wchar_t key, std::string* bytes)
{
    if (key == L'\r') {
        WriteConsoleText(output, L"\r\n");
        std::string line = Utf8(typed);
        typed.clear();
        inputEnded = CutAtEndOfInput(&line);
        *bytes += line + "\n";
        if (!inputEnded)
            DrawPrompt();
    } else if (key == L'\b') {
        if (typed.empty())
            return;
        ErasePrompt();
        typed.pop_back();
        DrawPrompt();
    } else if (key >= L' ' || key == L'\x1a') {
        typed.push_back(key);
        WriteConsoleText(output, key == L'\x1a' ? std::wstring(L"^Z") : std::wstring(1, key));
    }
}

static void ReadKeys(std::string* bytes)
{
    INPUT_RECORD records[128];
    DWORD count = 0;
    if (!ReadConsoleInputW(input, records, 128, &count)) {
        inputEnded = true;
        return;
    }
    for (DWORD i = 0; i < count && !inputEnded; ++i) {
        const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        if (records[i].EventType != KEY_EVENT || !key.bKeyDown)
            continue;
        for (WORD repeat = 0; repeat < key.wRepeatCount && !inputEnded; ++repeat)
            TypeKey(key.uChar.UnicodeChar, bytes);
    }
}

/* Takes the chunk that the pipe reader handed over; an empty one is the end of the input. */
static void TakePipeChunk(std::string* bytes)
{
    if (pipeChunkSize == 0) {
        inputEnded = true;
        return;
    }
    bytes->append(pipeChunk, pipeChunkSize);
    SetEvent(chunkTaken);
}

InputOutcome PlatformReadInput(std::string* bytes)
{
    if (!inputEnded) {
        if (consoleIn) {
            ReadKeys(bytes);
        } else {
            TakePipeChunk(bytes);
        }
    }
    return inputEnded ? INPUT_ENDED : INPUT_OPEN;
}

/* Writes UTF-8 lines to a stream: as UTF-16 to the console, above the line being typed, or
 * as they are to a pipe or file. */
static void WriteLines(HANDLE stream, bool toConsole, const std::string& lines)
{
    if (!toConsole) {
        DWORD written = 0;
        WriteFile(stream, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
        return;
    }
    bool editing = consoleIn && !inputEnded;
    if (editing)
        ErasePrompt();
    WriteConsoleText(stream, Wide(lines));
    if (editing)
        DrawPrompt();
}

void PlatformShow(const std::string& lines)
{
    WriteLines(output, consoleOut, lines);
}

/* Lines are written as they are shown: a reader that never reads holds the client in WriteFile
 * until the quit ends the process (see main.cpp). */
long PlatformFlushOutput(std::string*)
{
    return 0;
}

const char* PlatformLicence()
{
    return "Distributed under the MIT licence.";
}

void PlatformReport(const std::string& line)
{
    DWORD mode = 0;
    WriteLines(errors, GetConsoleMode(errors, &mode) != 0, line + "\n");
}

void PlatformStop()
{
    if (!consoleIn)
        return;
    if (!inputEnded)
        ErasePrompt();
    SetConsoleMode(input, savedInputMode);
}
