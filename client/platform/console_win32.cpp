// zan-client's console on Windows. Standard input may be a pipe (a script, a test), a file or the
// device NUL, or an interactive console; none of them can be waited on together with a socket, so
// console_wait waits on the socket in short slices and console_read looks before it reads:
// PeekNamedPipe for a pipe, the pending key events (an Enter among them) for a console. A file
// never blocks a read.
#include "platform/console.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>

static constexpr int SLICE_MS = 10;   // how long the socket is waited on before standard input is looked at

void console_start() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

// Whether a read of standard input would return at once: 1 yes, 0 not yet, -1 it has ended.
static int input_ready() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == INVALID_HANDLE_VALUE || in == nullptr) return -1;
    switch (GetFileType(in)) {
    case FILE_TYPE_PIPE: {
        DWORD avail = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr)) return -1;   // the writer closed it
        return avail > 0 ? 1 : 0;
    }
    case FILE_TYPE_CHAR: {
        DWORD mode = 0;
        if (!GetConsoleMode(in, &mode)) return 1;   // a device such as NUL: a read returns at once
        // A console in line mode hands out a line once Enter is pressed: look for that key among
        // the pending events (at most 128 of them are looked at).
        INPUT_RECORD rec[128];
        DWORD got = 0;
        if (!PeekConsoleInputA(in, rec, 128, &got)) return -1;
        for (DWORD i = 0; i < got; i++) {
            if (rec[i].EventType == KEY_EVENT && rec[i].Event.KeyEvent.bKeyDown &&
                (rec[i].Event.KeyEvent.uChar.AsciiChar == '\r' || rec[i].Event.KeyEvent.uChar.AsciiChar == 26)) {
                return 1;
            }
        }
        return 0;
    }
    default:
        return 1;   // a file
    }
}

void console_wait(intptr_t sock, bool watch_input, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms || waited == 0; waited += SLICE_MS) {
        WSAPOLLFD p;
        p.fd = SOCKET(uintptr_t(sock));
        p.events = POLLRDNORM;
        p.revents = 0;
        if (WSAPoll(&p, 1, SLICE_MS) > 0) return;
        if (watch_input && input_ready() != 0) return;
    }
}

int console_read(char* buf, size_t cap) {
    const int ready = input_ready();
    if (ready <= 0) return ready;
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, DWORD(cap), &n, nullptr)) return -1;
    return n == 0 ? -1 : int(n);
}
