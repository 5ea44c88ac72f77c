// The signer's platform layer on Windows: BCryptGenRandom, the system time, the key file created new
// with an access list for its owner alone, file identity by volume and file index, reading, and the
// calls out of which an output file is replaced (the new file takes the old one's access list), the
// command line read as UTF-16 and the system's texts for its error codes. Every name and text the
// layer takes or gives is UTF-8, which it turns into UTF-16 for the system's wide calls: the C
// runtime's arguments and the system's narrow calls use the ANSI code page, which cannot hold every
// name a user may give (a player id or a path in another script).
#include "platform/sys.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <bcrypt.h>     // after <windows.h>, whose types it uses
#include <shellapi.h>   // CommandLineToArgvW

// Room for the longest path Windows handles (\\?\ names), in UTF-16 units, and for what the output
// calls append to it.
constexpr DWORD PATH_CAP = 32768;
constexpr size_t WIDE_CAP = PATH_CAP + 64;
static_assert(SYS_NAME_CAP >= 3 * PATH_CAP, "every UTF-16 path fits as UTF-8");

const int SYS_ERR_EXISTS = ERROR_FILE_EXISTS, SYS_ERR_NAME_TOO_LONG = ERROR_FILENAME_EXCED_RANGE;

void sys_stdio_binary() {
    // The C runtime would turn every "\n" into "\r\n" on these streams; the output is byte-exact.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int sys_random(uint8_t* out, size_t n) {
    if (n > 256) return -1;
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ? 0 : -1;
}

int sys_unix_seconds(uint64_t* seconds) {
    // FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC; 1970 came 11644473600 s later.
    constexpr uint64_t TICKS_PER_S = 10000000, FROM_1601 = 11644473600;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t s = (uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) / TICKS_PER_S;
    if (s < FROM_1601) return -1;
    *seconds = s - FROM_1601;
    return 0;
}

// Names between the layer's UTF-8 and the system's UTF-16, in the static buffers of the file calls
// (one run, one call at a time). 0, or -1 when the text does not convert or fit; then the reason is
// in GetLastError (ERROR_NO_UNICODE_TRANSLATION, ERROR_INSUFFICIENT_BUFFER).
static wchar_t sWide[WIDE_CAP], sWide2[WIDE_CAP];

static int wide_of_utf8(const char* s, wchar_t* out) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, out, int(WIDE_CAP)) == 0 ? -1 : 0;
}

static int utf8_of_wide(const wchar_t* s, char* out) {
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, -1, out, int(SYS_NAME_CAP), nullptr, nullptr) == 0 ? -1
                                                                                                                    : 0;
}

// The command line, each argument as UTF-8 with its zero byte, and the argument vector into it. A
// command line holds at most 32767 UTF-16 units, each of which takes at most 3 bytes of UTF-8 (a
// pair of surrogates 4 for the two), and every argument but the last ends in a separator.
static char sArgText[4 * PATH_CAP];
static char* sArgv[PATH_CAP / 2 + 2];

int sys_arguments(int* argc, char*** argv) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return -1;
    int r = n >= 0 && size_t(n) < sizeof sArgv / sizeof sArgv[0] ? 0 : -1;
    size_t used = 0;
    for (int i = 0; r == 0 && i < n; i++) {
        // A count of 0 would ask for the length instead of the conversion, so a full buffer stops first.
        const int room = int(sizeof sArgText - used);
        const int len = room > 0 ? WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, sArgText + used,
                                                       room, nullptr, nullptr)
                                 : 0;
        if (len <= 0) {
            r = -1;   // an unpaired surrogate, which no UTF-8 holds
            break;
        }
        sArgv[i] = sArgText + used;
        used += size_t(len);
    }
    LocalFree(wide);
    if (r != 0) return -1;
    sArgv[n] = nullptr;
    *argc = n;
    *argv = sArgv;
    return 0;
}

// Writes all n bytes to h, going on after a short write. 0, or -1.
static int write_all(HANDLE h, const uint8_t* p, size_t n) {
    while (n > 0) {
        const DWORD part = n > 0x40000000 ? 0x40000000 : DWORD(n);
        DWORD done = 0;
        if (!WriteFile(h, p, part, &done, nullptr)) return -1;
        if (done == 0) {   // no progress and no reason given
            SetLastError(ERROR_WRITE_FAULT);
            return -1;
        }
        p += done;
        n -= done;
    }
    return 0;
}

// A security descriptor that makes the current user the owner and gives that user, and nobody else,
// access: one allow entry in a DACL protected from the entries that the folder would pass on.
// Fixed buffers hold every part; the descriptor points into them.
struct OwnerOnly {
    alignas(8) uint8_t user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(8) uint8_t acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    SECURITY_DESCRIPTOR sd;
};

// Fills o for the user this process runs as. 0, or -1 with the reason in GetLastError.
static int owner_only(OwnerOnly* o) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return -1;
    DWORD len = 0;
    const BOOL got = GetTokenInformation(token, TokenUser, o->user, sizeof o->user, &len);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!got) {
        SetLastError(err);
        return -1;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(o->user)->User.Sid;
    const DWORD acl_len = DWORD(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    PACL acl = reinterpret_cast<PACL>(o->acl);
    if (!InitializeAcl(acl, acl_len, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&o->sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&o->sd, sid, FALSE) || !SetSecurityDescriptorDacl(&o->sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&o->sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return -1;
    return 0;
}

int sys_create_new(const char* path, const uint8_t* data, size_t n, int* err) {
    // Without its own descriptor the file would take the folder's entries, which commonly let other
    // users read it; a key that others may read is not made at all.
    OwnerOnly o;
    if (wide_of_utf8(path, sWide) != 0 || owner_only(&o) != 0) {
        *err = int(GetLastError());
        return SYS_CREATE_FAILED;
    }
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &o.sd;
    sa.bInheritHandle = FALSE;
    // CREATE_NEW fails on any existing name; a link there is taken as the name, never followed.
    HANDLE h = CreateFileW(sWide, GENERIC_WRITE, 0, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = int(GetLastError());
        return SYS_CREATE_FAILED;
    }
    int r = 0;
    if (write_all(h, data, n) != 0 || !FlushFileBuffers(h)) {
        *err = int(GetLastError());
        r = SYS_WRITE_FAILED;
    }
    if (!CloseHandle(h) && r == 0) {
        *err = int(GetLastError());
        r = SYS_WRITE_FAILED;
    }
    return r;
}

// Opens path for its attributes only, following links, sharing it with everyone. INVALID_HANDLE_VALUE
// when it cannot be opened.
static HANDLE open_for_attributes(const char* path) {
    if (wide_of_utf8(path, sWide) != 0) return INVALID_HANDLE_VALUE;
    return CreateFileW(sWide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

int sys_same_file(const char* a, const char* b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    HANDLE ha = open_for_attributes(a);
    if (ha == INVALID_HANDLE_VALUE) return 0;
    const BOOL got_a = GetFileInformationByHandle(ha, &ia);
    CloseHandle(ha);
    HANDLE hb = open_for_attributes(b);
    if (hb == INVALID_HANDLE_VALUE) return 0;
    const BOOL got_b = GetFileInformationByHandle(hb, &ib);
    CloseHandle(hb);
    // One file has one index on its volume, whatever name or link led to it.
    return got_a && got_b && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

static HANDLE as_handle(SysFile f) { return reinterpret_cast<HANDLE>(f); }

// 1 when h is open on a file on disk that is no folder, else 0.
static int regular(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                   !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
               ? 1
               : 0;
}

int sys_open_read(const char* path, SysFile* f, int* err) {
    // Opening a pipe or a device does not wait on Windows; what was opened is looked at before a
    // byte is read. A folder opens too (backup semantics) so that it is named as what it is.
    HANDLE h = wide_of_utf8(path, sWide) == 0 ? CreateFileW(sWide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                                              : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        *err = int(GetLastError());
        return -1;
    }
    if (!regular(h)) {
        CloseHandle(h);
        return SYS_NOT_REGULAR;
    }
    *f = reinterpret_cast<SysFile>(h);
    return 0;
}

long sys_read(SysFile f, uint8_t* p, size_t n, int* err) {
    const DWORD part = n > 0x40000000 ? 0x40000000 : DWORD(n);
    DWORD done = 0;
    if (!ReadFile(as_handle(f), p, part, &done, nullptr)) {
        *err = int(GetLastError());
        return -1;
    }
    return long(done);
}

// The open file's owner and access list, read into a fixed buffer; 64 KiB is the largest access list.
alignas(8) static uint8_t sReadSecurity[65536 + 1024];

// 1 when sid is one of the accounts that may read every file anyway: SYSTEM and the Administrators.
static int trusted(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ? 1 : 0;
}

int sys_others_can_read(SysFile f) {
    // Windows keeps who may read a file in its access list (keygen gives the key file one for its owner
    // alone). Anybody but the owner, SYSTEM and the Administrators with an entry that lets them read
    // the data counts as another reader, as does a file with no list at all (everybody may read it).
    DWORD need = 0;
    if (!GetKernelObjectSecurity(as_handle(f), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sReadSecurity,
                                 sizeof sReadSecurity, &need))
        return 0;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    if (!GetSecurityDescriptorOwner(sReadSecurity, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(sReadSecurity, &present, &dacl, &defaulted))
        return 0;
    if (!present || dacl == nullptr) return 1;
    const DWORD reading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) return 0;
        const ACE_HEADER* head = static_cast<const ACE_HEADER*>(entry);
        if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE)) continue;
        ACCESS_ALLOWED_ACE* allow = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID who = &allow->SidStart;
        if ((allow->Mask & reading) && !(owner && EqualSid(who, owner)) && !trusted(who)) return 1;
    }
    return 0;
}

void sys_close(SysFile f) { CloseHandle(as_handle(f)); }

// path as it is in target, when it fits.
static int copy_name(const char* path, char* target) {
    const size_t n = std::strlen(path);
    if (n >= SYS_NAME_CAP) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    std::memcpy(target, path, n + 1);
    return 0;
}

int sys_output_target(const char* path, char* target, SysOld*) {
    HANDLE h = open_for_attributes(path);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return -1;   // a missing folder, no access: no write
        return copy_name(path, target) == 0 ? SYS_OUT_NEW : -1;
    }
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_CHAR) {   // a device such as NUL: written where it is
        CloseHandle(h);
        return copy_name(path, target) == 0 ? SYS_OUT_DEVICE : -1;
    }
    if (!regular(h)) {
        CloseHandle(h);
        return SYS_NOT_REGULAR;
    }
    // The file's own name, links followed; without one to be had the path itself is replaced.
    const DWORD n = GetFinalPathNameByHandleW(h, sWide, PATH_CAP, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= PATH_CAP) return copy_name(path, target) == 0 ? SYS_OUT_FILE : -1;
    return utf8_of_wide(sWide, target) == 0 ? SYS_OUT_FILE : -1;
}

int sys_create_temp(const char* name, SysFile* f) {
    if (wide_of_utf8(name, sWide) != 0) return -1;
    // It gets the access list that a plain create in that folder gives.
    HANDLE h = CreateFileW(sWide, GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return SYS_TAKEN;
        return e == ERROR_ACCESS_DENIED ? SYS_NO_ROOM : -1;
    }
    *f = reinterpret_cast<SysFile>(h);
    return 0;
}

int sys_open_existing(const char* name, SysOutput kind, SysFile* f) {
    if (wide_of_utf8(name, sWide) != 0) return -1;
    const bool device = kind == SYS_OUT_DEVICE;
    HANDLE h = CreateFileW(sWide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           device ? OPEN_EXISTING : TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    if (device ? GetFileType(h) != FILE_TYPE_CHAR : !regular(h)) {
        CloseHandle(h);
        return SYS_NOT_REGULAR;
    }
    *f = reinterpret_cast<SysFile>(h);
    return 0;
}

int sys_write(SysFile f, const uint8_t* p, size_t n) { return write_all(as_handle(f), p, n); }

// The old file's security descriptor, as much of it as holds the access list; 64 KiB is the largest
// access list there is.
alignas(8) static uint8_t sSecurity[65536 + 1024];

void sys_keep_mode(SysFile f, const char* target, const SysOld*) {
    // A plain create takes the folder's inherited entries, which commonly let more users read than the
    // old file did: its own list goes over to the new file before the new file takes its name. A volume
    // without access lists (FAT), or a list the user may not read, leaves the plain create's.
    DWORD need = 0;
    if (wide_of_utf8(target, sWide2) == 0 &&
        GetFileSecurityW(sWide2, DACL_SECURITY_INFORMATION, sSecurity, sizeof sSecurity, &need))
        SetKernelObjectSecurity(as_handle(f), DACL_SECURITY_INFORMATION, sSecurity);
}

int sys_finish(SysFile f, int sync) {
    int r = sync && !FlushFileBuffers(as_handle(f)) ? -1 : 0;
    if (!CloseHandle(as_handle(f))) r = -1;
    return r;
}

int sys_move_over(const char* temp, const char* target) {
    if (wide_of_utf8(temp, sWide) != 0 || wide_of_utf8(target, sWide2) != 0) return -1;
    return MoveFileExW(sWide, sWide2, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

void sys_remove(const char* name) {
    if (wide_of_utf8(name, sWide) == 0) DeleteFileW(sWide);
}

int sys_last_error() { return int(GetLastError()); }

const char* sys_error_text(int err) {
    // The system's own text in the user's language, as UTF-8 like every other text of the signer, with
    // the number that Windows' documentation and support pages go by. One static buffer: the text is
    // printed before the next call.
    static wchar_t wide[512];
    static char text[3 * 512 + 64];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, DWORD(err), 0, wide, sizeof wide / sizeof wide[0], nullptr);
    while (n > 0 && (wide[n - 1] == L' ' || wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L'.')) n--;
    int len = 0;
    if (n > 0) {
        len = WideCharToMultiByte(CP_UTF8, 0, wide, int(n), text, int(sizeof text - 64), nullptr, nullptr);
        if (len < 0) len = 0;
    }
    if (len == 0) {
        std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(DWORD(err)));
    } else {
        std::snprintf(text + len, sizeof text - size_t(len), " (Windows error %lu)",
                      static_cast<unsigned long>(DWORD(err)));
    }
    return text;
}

unsigned long sys_process_id() { return GetCurrentProcessId(); }
