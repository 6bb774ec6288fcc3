/* Tab in the line editor: completes a name seen in the chat, or types a tab; never a file name. */
#ifndef QUILLMOOT_CHAT_NAME_COMPLETION_H
#define QUILLMOOT_CHAT_NAME_COMPLETION_H

/* Binds Tab, and makes every completion of readline's complete names seen in the chat only. */
void StartNameCompletion();

#endif
