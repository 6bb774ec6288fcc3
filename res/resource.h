/* Resource identifiers shared by the dialog template and the program. */
#ifndef QUILLMOOT_RESOURCE_H
#define QUILLMOOT_RESOURCE_H

#define IDD_MAIN 101
#define IDC_LOG 1000

#endif
