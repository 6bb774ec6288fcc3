/* How a received text is shown to a person: as text, whatever bytes it holds. */
#ifndef QUILLMOOT_DISPLAY_FORM_H
#define QUILLMOOT_DISPLAY_FORM_H

#include <string>

/*
 * The safe display form of one received text, in UTF-8: valid UTF-8 stays, control characters
 * other than tab and line end become visible in caret notation (ESC as ^[), other bytes are read
 * as Windows-1252. CR LF counts as a line end. The result always ends in exactly the text's own
 * line end, or in one added when the text had none.
 */
std::string DisplayForm(const std::string& text);

#endif
