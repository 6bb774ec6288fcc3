/* The line being typed on a terminal, edited with GNU readline through its callback interface,
 * so that the one wait point watches the keyboard together with the socket. Readline draws only
 * into the output queue, sets the terminal's modes without waiting for its output to drain, and
 * takes keys only from what the wait point has read for it, a bounded slice a call; a bracketed
 * paste is taken past it, as a block. */
#ifndef QUILLMOOT_CHAT_LINE_EDITOR_H
#define QUILLMOOT_CHAT_LINE_EDITOR_H

#include <string>

/* Starts editing behind prompt; false (nothing changed) unless standard input and standard
 * output are both terminals. */
bool StartEditing(const std::string& prompt);
/* Whether the line editor owns the terminal. */
bool Editing();
/* Whether keys already read wait to be taken, or the end of the input: no need to wait for the
 * terminal before EditKeys. */
bool KeysWaiting();
/* Reads what the terminal has and takes a slice of it; appends each line finished meanwhile, with
 * its line end, to *lines. Returns false once the input has ended (Ctrl+D, the terminal gone). */
bool EditKeys(std::string* lines);
/* Writes bytes (in the terminal's encoding) above the line being typed, which is then drawn again
 * as it was. */
void ShowAbovePrompt(const std::string& bytes);
/* The terminal has changed size. */
void EditorResized();
/* Gives the terminal back: a line half typed stays shown, on a line of its own; an empty one is
 * cleared with its prompt. */
void StopEditing();

#endif
