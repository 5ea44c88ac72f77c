// mkdtemp for the Windows build of the unit tests (see win_compat.h).
#include "win_compat.h"

#include <cerrno>
#include <cstring>
#include <direct.h>
#include <windows.h>

extern "C" char* mkdtemp(char* tmpl) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned sCounter = 0;
    const size_t len = std::strlen(tmpl);
    // The length test comes first so that tmpl + len - 6 can't point before the string.
    if (len < 6 || std::strcmp(tmpl + len - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    for (int attempt = 0; attempt < 1000; attempt++) {
        // The tick count may not move between attempts; the counter still changes v.
        unsigned v = unsigned(GetCurrentProcessId()) * 2654435761u + GetTickCount() + 7919u * ++sCounter;
        // Base 36 digits, lowest first: v = 37 gives "bbaaaa".
        for (size_t i = len - 6; i < len; i++, v /= 36) tmpl[i] = kChars[v % 36];
        if (_mkdir(tmpl) == 0) return tmpl;
        // Only a name already taken is worth another try.
        if (errno != EEXIST) return nullptr;
    }
    // errno is still EEXIST here.
    return nullptr;
}
