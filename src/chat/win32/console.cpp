/* quillmoot-chat's console on Windows. In a console window the line being typed is edited
 * here, from the console's key events, so that a text arriving meanwhile can be written above
 * it, and Tab completes the names seen in the chat; piped input is read by a thread of its
 * own, since a pipe cannot be waited on. */
#include "../chat_platform.h"
#include "../seen_names.h"
#include "../typed_line.h"
#include "wait_handles.h"

#include <windows.h>

constexpr size_t TAB_WIDTH = 8; /* a tab typed is drawn as blanks up to the next multiple of this */

static HANDLE input = nullptr;
static HANDLE output = nullptr;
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
static char pipeChunk[READ_CHUNK];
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

/* The prompt and the line being typed as drawn, one cell a character: Ctrl+Z as ^Z, a tab as
 * blanks up to the next multiple of TAB_WIDTH cells. */
static std::wstring DrawnLine()
{
    std::wstring shown = prompt;
    for (wchar_t c : typed) {
        if (c == L'\x1a')
            shown += L"^Z";
        else if (c == L'\t')
            shown.append(TAB_WIDTH - shown.size() % TAB_WIDTH, L' ');
        else
            shown += c;
    }
    return shown;
}

/* Erases the prompt and the line being typed: they end at the cursor. */
static void ErasePrompt()
{
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(output, &screen))
        return;
    long width = screen.dwSize.X;
    long end = static_cast<long>(screen.dwCursorPosition.Y) * width + screen.dwCursorPosition.X;
    long start = end - static_cast<long>(DrawnLine().size());
    if (start < 0)
        start = 0;
    COORD from = {static_cast<SHORT>(start % width), static_cast<SHORT>(start / width)};
    DWORD cleared = 0;
    FillConsoleOutputCharacterW(output, L' ', static_cast<DWORD>(end - start), from, &cleared);
    SetConsoleCursorPosition(output, from);
}

static void DrawPrompt()
{
    WriteConsoleText(output, DrawnLine());
}

/* Adds to the line being typed and draws what it adds. */
static void Type(const std::wstring& added)
{
    size_t drawn = DrawnLine().size();
    typed += added;
    WriteConsoleText(output, DrawnLine().substr(drawn));
}

/* What all the names share from their start. */
static std::string SharedStart(const std::vector<std::string>& names)
{
    std::string shared = names[0];
    for (const std::string& name : names) {
        size_t same = 0;
        while (same < shared.size() && same < name.size() && shared[same] == name[same])
            ++same;
        shared.resize(same);
    }
    return shared;
}

/* Tab: completes the name seen in the chat that the last word begins (as far as the names that
 * fit agree), or types a tab where no name fits. */
static void TypeTab()
{
    size_t blank = typed.find_last_of(L" \t");
    std::string word = Utf8(typed.substr(blank == std::wstring::npos ? 0 : blank + 1));
    std::vector<std::string> names;
    if (!word.empty())
        names = NamesStartingWith(word);
    if (names.empty()) {
        Type(L"\t");
        return;
    }
    std::string completion = SharedStart(names).substr(word.size());
    Type(Wide(names.size() == 1 ? completion + " " : completion));
}

void PlatformOpenInput(const std::string& promptText, bool readInput)
{
    input = GetStdHandle(STD_INPUT_HANDLE);
    output = GetStdHandle(STD_OUTPUT_HANDLE);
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
    } else if (key == L'\t') {
        TypeTab();
    } else if (key >= L' ' || key == L'\x1a') {
        Type(std::wstring(1, key));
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
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    WriteLines(errors, GetConsoleMode(errors, &mode) != 0, line + "\n");
}

bool PlatformReportsInOutput()
{
    DWORD mode = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    return out == err || (GetConsoleMode(out, &mode) != 0 && GetConsoleMode(err, &mode) != 0);
}

/* A line half typed stays shown, on a line of its own; an empty one is erased with its prompt. */
void PlatformStop()
{
    if (!consoleIn)
        return;
    if (!inputEnded && typed.empty())
        ErasePrompt();
    else if (!inputEnded)
        WriteConsoleText(output, L"\r\n");
    SetConsoleMode(input, savedInputMode);
}
