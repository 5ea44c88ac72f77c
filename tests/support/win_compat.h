// Force-included into the unit tests of the Windows build: the POSIX calls that they use for
// temporary folders, which the Windows C runtime lacks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the trailing "XXXXXX" of tmpl with characters that make a new folder's name and creates
// that folder. Returns tmpl, or a null pointer with errno set.
char* mkdtemp(char* tmpl);

#ifdef __cplusplus
}
#endif
