// zan-client's console on Windows. Standard input may be a pipe, a file, the device NUL or an
// interactive console, and none of them can be waited on together with a socket; PeekNamedPipe, the
// usual look at a pipe, fails on Wine's pipes (ERROR_NOT_SUPPORTED). So one reader thread does the
// blocking reads into a ring, and the loop takes from the ring: it works the same for every kind of
// input. This thread is zan-client's alone; the library has none.
#include "platform/console.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>

static constexpr int SLICE_MS = 10;    // how long the socket is waited on before the ring is looked at
static constexpr DWORD RING = 65536;   // bytes read ahead of the loop

static CRITICAL_SECTION sLock;
static CONDITION_VARIABLE sRoom;   // signalled when the loop has taken bytes from the ring
static char sRing[RING];
static DWORD sHead, sCount;   // the ring's oldest byte and the bytes it holds
static bool sEnded;           // the reader saw the end of input, or an error
static bool sStarted;

static DWORD WINAPI reader(void*) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[4096];
    for (;;) {   // ends at the end of input; otherwise with the process
        DWORD n = 0;
        const BOOL ok = in != INVALID_HANDLE_VALUE && in != nullptr && ReadFile(in, buf, sizeof buf, &n, nullptr);
        EnterCriticalSection(&sLock);
        if (!ok || n == 0) {
            sEnded = true;
            LeaveCriticalSection(&sLock);
            return 0;
        }
        for (DWORD i = 0; i < n; i++) {
            while (sCount == RING) SleepConditionVariableCS(&sRoom, &sLock, INFINITE);
            sRing[(sHead + sCount) % RING] = buf[i];
            sCount++;
        }
        LeaveCriticalSection(&sLock);
    }
}

static void start_reader() {
    if (sStarted) return;
    sStarted = true;
    HANDLE t = CreateThread(nullptr, 0, reader, nullptr, 0, nullptr);
    if (t) {
        CloseHandle(t);
    } else {
        EnterCriticalSection(&sLock);
        sEnded = true;   // no reader: standard input counts as ended
        LeaveCriticalSection(&sLock);
    }
}

// Whether console_read would return something: bytes, or the end.
static bool input_ready() {
    EnterCriticalSection(&sLock);
    const bool ready = sCount > 0 || sEnded;
    LeaveCriticalSection(&sLock);
    return ready;
}

void console_start() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    InitializeCriticalSection(&sLock);
    InitializeConditionVariable(&sRoom);
}

void console_wait(intptr_t sock, bool watch_input, int timeout_ms) {
    if (watch_input) start_reader();
    for (int waited = 0; waited < timeout_ms || waited == 0; waited += SLICE_MS) {
        WSAPOLLFD p;
        p.fd = SOCKET(uintptr_t(sock));
        p.events = POLLRDNORM;
        p.revents = 0;
        if (WSAPoll(&p, 1, SLICE_MS) > 0) return;
        if (watch_input && input_ready()) return;
    }
}

int console_read(char* buf, size_t cap) {
    start_reader();
    EnterCriticalSection(&sLock);
    int n = 0;
    while (size_t(n) < cap && sCount > 0) {
        buf[n++] = sRing[sHead];
        sHead = (sHead + 1) % RING;
        sCount--;
    }
    const bool ended = sEnded;
    LeaveCriticalSection(&sLock);
    if (n > 0) {
        WakeConditionVariable(&sRoom);
        return n;
    }
    return ended ? -1 : 0;
}
