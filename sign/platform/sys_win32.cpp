// The signer's platform layer on Windows: BCryptGenRandom, the key file created new with an access list
// for its owner alone, file identity by volume and file index, and the replacement of an output file
// by a new file beside it moved over it with MoveFileExW.
#include "platform/sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <bcrypt.h>   // after <windows.h>, whose types it uses

// Attempts at a fresh name for the new output file before giving up.
constexpr unsigned MAX_TEMP_NAMES = 100;
// Room for the longest path Windows handles (\\?\ names), in UTF-16 units.
constexpr DWORD PATH_CAP = 32768;

void sys_stdio_binary() {
    // The C runtime would turn every "\n" into "\r\n" on these streams; the output is byte-exact.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int sys_random(uint8_t* out, size_t n) {
    if (n > 256) return -1;
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ? 0 : -1;
}

// The C library's number for a Windows error code, so that strerror can tell it; the pairs are those
// the C runtime itself uses for its file calls.
static int errno_of(DWORD e) {
    switch (e) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EINVAL;
    }
}

// Writes all n bytes to h, going on after a short write. 0, or -1.
static int write_all(HANDLE h, const uint8_t* p, size_t n) {
    while (n > 0) {
        const DWORD part = n > 0x40000000 ? 0x40000000 : DWORD(n);
        DWORD done = 0;
        if (!WriteFile(h, p, part, &done, nullptr) || done == 0) return -1;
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
    if (!InitializeAcl(acl, acl_len, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&o->sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&o->sd, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&o->sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&o->sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return -1;
    return 0;
}

int sys_create_new(const char* path, const uint8_t* data, size_t n, int* err) {
    // Without its own descriptor the file would take the folder's entries, which commonly let other
    // users read it; a key that others may read is not made at all.
    OwnerOnly o;
    if (owner_only(&o) != 0) {
        *err = errno_of(GetLastError());
        return SYS_CREATE_FAILED;
    }
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &o.sd;
    sa.bInheritHandle = FALSE;
    // CREATE_NEW fails on any existing name; a link there is taken as the name, never followed.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = errno_of(GetLastError());
        return SYS_CREATE_FAILED;
    }
    int r = 0;
    DWORD done = 0;
    if (n > 0xFFFFFFFFu || !WriteFile(h, data, DWORD(n), &done, nullptr) || done != n || !FlushFileBuffers(h))
        r = SYS_WRITE_FAILED;
    if (!CloseHandle(h)) r = SYS_WRITE_FAILED;
    return r;
}

// Opens path for its attributes only, following links, sharing it with everyone. INVALID_HANDLE_VALUE
// when it cannot be opened.
static HANDLE open_for_attributes(const char* path) {
    return CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// Opens an existing path that is not a file on disk (a device such as NUL, a pipe) and writes both
// pieces to it directly. 0, or -1.
static int write_direct(const char* path, const uint8_t* head, size_t head_len, const uint8_t* tail,
                        size_t tail_len) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    int r = 0;
    if (write_all(h, head, head_len) != 0 || write_all(h, tail, tail_len) != 0) r = -1;
    if (!CloseHandle(h)) r = -1;
    return r;
}

// Appends the decimal digits of v to the text s of *len units (cap in all, with its zero). 0, or -1.
static int append_number(wchar_t* s, size_t* len, size_t cap, unsigned long v) {
    wchar_t digits[24];
    size_t n = 0;
    do {
        digits[n++] = wchar_t(L'0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (*len + n >= cap) return -1;
    while (n > 0) s[(*len)++] = digits[--n];
    s[*len] = L'\0';
    return 0;
}

// Appends the text t to s as append_number does. 0, or -1.
static int append_text(wchar_t* s, size_t* len, size_t cap, const wchar_t* t) {
    const size_t n = std::wcslen(t);
    if (*len + n >= cap) return -1;
    std::memcpy(s + *len, t, (n + 1) * sizeof(wchar_t));
    *len += n;
    return 0;
}

// The name a write through path lands on, in UTF-16: for an existing file the final name of the file
// itself (links followed), else path as the file calls of this process read it. Static buffers: the
// signer replaces one file a run.
constexpr size_t TEMP_CAP = PATH_CAP + 64;   // the target's name and ".zan-sign.<pid>.<n>"
static wchar_t sTarget[PATH_CAP];
static wchar_t sTemp[TEMP_CAP];

// path as the file calls of this process read it (the ANSI or the OEM code page), in UTF-16 into
// sTarget. 0, or -1.
static int target_is_path(const char* path) {
    const UINT page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    return MultiByteToWideChar(page, 0, path, -1, sTarget, int(PATH_CAP)) == 0 ? -1 : 0;
}

int sys_replace_file(const char* path, const uint8_t* head, size_t head_len, const uint8_t* tail,
                     size_t tail_len) {
    HANDLE h = open_for_attributes(path);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return -1;   // a missing folder, no access: no write
        if (target_is_path(path) != 0) return -1;
    } else {
        BY_HANDLE_FILE_INFORMATION info;
        const DWORD type = GetFileType(h);
        if (type != FILE_TYPE_DISK) {   // a device or a pipe: written where it is
            CloseHandle(h);
            return write_direct(path, head, head_len, tail, tail_len);
        }
        const BOOL got = GetFileInformationByHandle(h, &info);
        const DWORD n = GetFinalPathNameByHandleW(h, sTarget, PATH_CAP, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        CloseHandle(h);
        if (!got || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return -1;
        if (n == 0 || n >= PATH_CAP) {
            // No final name to be had: the path itself is replaced.
            if (target_is_path(path) != 0) return -1;
        }
    }

    // The new file sits beside the target, on the same volume, so that the move is a rename. It gets
    // the access list that a plain create in that folder gives.
    HANDLE t = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < MAX_TEMP_NAMES && t == INVALID_HANDLE_VALUE; attempt++) {
        size_t len = 0;
        sTemp[0] = L'\0';
        if (append_text(sTemp, &len, TEMP_CAP, sTarget) != 0 ||
            append_text(sTemp, &len, TEMP_CAP, L".zan-sign.") != 0 ||
            append_number(sTemp, &len, TEMP_CAP, GetCurrentProcessId()) != 0 ||
            append_text(sTemp, &len, TEMP_CAP, L".") != 0 ||
            append_number(sTemp, &len, TEMP_CAP, attempt) != 0)
            return -1;
        t = CreateFileW(sTemp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (t == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return -1;
    }
    if (t == INVALID_HANDLE_VALUE) return -1;
    int r = 0;
    if (write_all(t, head, head_len) != 0 || write_all(t, tail, tail_len) != 0 || !FlushFileBuffers(t)) r = -1;
    if (!CloseHandle(t)) r = -1;
    if (r == 0 && !MoveFileExW(sTemp, sTarget, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) r = -1;
    if (r != 0) DeleteFileW(sTemp);
    return r;
}
