// Loading and reloading the manifest file.
#include "manifest.h"

#include <cstdio>
#include <cstring>

#include "ed25519/ed25519.h"
#include "metrics.h"
#include "server.h"

using namespace zan::protocol;

std::atomic<int> sReload{0};
static_assert(std::atomic<int>::is_always_lock_free);   // so a signal handler may write it

void on_reload_signal(int) { sReload.store(1); }

namespace {

// What zan-sign reads as a secret-key file: at most KEY_FILE_MAX bytes, 64 hexadecimal digits first,
// then the end of the file, a line feed, a carriage return or a zero byte, and anything after that.
constexpr size_t KEY_DIGITS = 64;
constexpr size_t KEY_FILE_MAX = 199;

uint8_t sStaging[MANIFEST_MAX];   // a reload is read here and taken only when it is good
FileSeen sSeen = {};              // the file as last looked at

// 1 when lo <= v <= hi, without a branch: both differences are non-negative exactly then.
uint32_t in_range(int32_t v, int32_t lo, int32_t hi) { return uint32_t(~((v - lo) | (hi - v)) >> 31) & 1u; }

// Clears a buffer that may hold a secret, in a way that the compiler keeps.
void wipe(uint8_t* p, size_t n) {
    volatile uint8_t* v = p;
    for (size_t i = 0; i < n; i++) v[i] = 0;
}

// 1 when the len bytes of word stand at p + i, inside n bytes; the bytes' values steer no branch.
uint32_t word_at(const uint8_t* p, size_t n, size_t i, const char* word, size_t len) {
    if (i + len > n) return 0;   // a question of lengths alone
    uint32_t diff = 0;
    for (size_t k = 0; k < len; k++) diff |= uint32_t(p[i + k] ^ uint8_t(word[k]));
    return ((diff - 1u) >> 31) & 1u;   // diff is below 256: only 0 wraps round
}

constexpr char PEM_BEGIN[] = "-----BEGIN ";
constexpr char PEM_PRIVATE[] = "PRIVATE KEY-----";

// The signature line of a signed manifest: "signature ", 128 hexadecimal digits (R then S), a line end.
constexpr char SIG_PREFIX[] = "signature ";
constexpr size_t SIG_PREFIX_LEN = sizeof SIG_PREFIX - 1;
constexpr size_t SIG_DIGITS = 128;

uint8_t sPublicKey[32];
bool sPublicKeySet = false;

// The value of a hexadecimal digit of either case, or -1. Used on public data only.
int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 2 * n hexadecimal digits into n bytes. 0, or -1 at the first character that is no digit.
int unhex(const uint8_t* text, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return 0;
}

// The offset of the first line that begins with "signature ", or n when there is none.
size_t signature_line(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + SIG_PREFIX_LEN <= n; i++) {
        if (i > 0 && p[i - 1] != '\n') continue;
        if (std::memcmp(p + i, SIG_PREFIX, SIG_PREFIX_LEN) == 0) return i;
    }
    return n;
}

// Reads the file at path into sStaging and checks it. 0 with its length and stamp, or -1 after one
// line on stderr that ends with `tail`. The staging buffer is wiped after a refusal, since what it
// holds may be a secret read by mistake.
int read_manifest(const char* path, int32_t* len, FileStamp* stamp, const char* tail) {
    uint8_t* buf = sStaging;
    size_t got = 0;
    int more = 0;
    const int err = sys_read_file(path, buf, MANIFEST_MAX, &got, &more, stamp);
    if (err == FILE_NOT_REGULAR) {
        diag("cannot read %s: not a regular file%s", path, tail);
        wipe(buf, MANIFEST_MAX);
        return -1;
    }
    if (err != 0) {
        diag("cannot read %s: %s%s", path, std::strerror(err), tail);
        wipe(buf, MANIFEST_MAX);
        return -1;
    }
    if (more) {
        diag("%s: larger than %d bytes%s", path, MANIFEST_MAX, tail);
        wipe(buf, MANIFEST_MAX);
        return -1;
    }
    if (looks_like_key_file(buf, got) || looks_like_private_key(buf, got)) {
        wipe(buf, got);
        diag("%s: a zan-sign secret-key file, not a manifest: refused%s", path, tail);
        return -1;
    }
    if (sPublicKeySet) {
        if (const char* why = manifest_signature_fault(buf, got, sPublicKey)) {
            wipe(buf, got);
            diag("%s: %s: refused%s", path, why, tail);
            return -1;
        }
    } else if (got > 0 && signature_line(buf, got) == got) {
        // Served as it stands, but every game refuses a manifest that carries no signature: one
        // line at start and at each reload, so that the operator hears of it before the players do.
        diag("%s: no signature line: every game will refuse this manifest (zan-sign sign adds one)", path);
    }
    *len = int32_t(got);
    return 0;
}

// Hands the staged bytes out from now on.
void take_staged(int32_t len) {
    std::memcpy(sManifest, sStaging, size_t(len));
    wipe(sManifest + len, size_t(MANIFEST_MAX - len));
    sManifestLen = len;
    wipe(sStaging, size_t(len));
}

}   // namespace

int looks_like_key_file(const uint8_t* bytes, size_t n) {
    if (n < KEY_DIGITS || n > KEY_FILE_MAX) return 0;
    if (n > KEY_DIGITS) {
        const uint8_t end = bytes[KEY_DIGITS];   // the byte after the digits ends them; it is no secret
        if (end != '\n' && end != '\r' && end != 0) return 0;
    }
    uint32_t all = 1;
    for (size_t i = 0; i < KEY_DIGITS; i++) {
        const int32_t c = bytes[i];
        // Setting bit 5 makes capitals small letters and leaves digits as they are.
        all &= in_range(c, '0', '9') | in_range(c | 0x20, 'a', 'f');
    }
    return int(all);
}

int looks_like_private_key(const uint8_t* bytes, size_t n) {
    uint32_t begin = 0;
    uint32_t private_key = 0;
    for (size_t i = 0; i < n; i++) {
        const uint32_t line_start = i == 0 ? 1u : word_at(bytes, n, i - 1, "\n", 1);
        begin |= line_start & word_at(bytes, n, i, PEM_BEGIN, sizeof PEM_BEGIN - 1);
        private_key |= word_at(bytes, n, i, PEM_PRIVATE, sizeof PEM_PRIVATE - 1);
    }
    return int(begin & private_key);
}

const char* manifest_signature_fault(const uint8_t* bytes, size_t n, const uint8_t public_key[32]) {
    const size_t line = signature_line(bytes, n);
    if (line == n) return "no signature line";
    const uint8_t* digits = bytes + line + SIG_PREFIX_LEN;
    const size_t after = line + SIG_PREFIX_LEN + SIG_DIGITS;
    uint8_t sig[64];
    if (after > n || unhex(digits, sig, sizeof sig) != 0) return "a signature line without 128 hexadecimal digits";
    const size_t rest = n - after;
    const bool line_end = rest == 0 || (rest == 1 && bytes[after] == '\n') ||
                          (rest == 2 && bytes[after] == '\r' && bytes[after + 1] == '\n');
    if (!line_end) return "bytes after the signature line, which it does not cover";
    if (ed25519_verify(sig, bytes, uint64_t(line), public_key) != 0)
        return "its signature does not verify with --public-key";
    return nullptr;
}

int set_manifest_public_key(const char* hex) {
    sPublicKeySet = false;
    if (!hex) return 0;
    if (std::strlen(hex) != 2 * sizeof sPublicKey) return -1;
    if (unhex(reinterpret_cast<const uint8_t*>(hex), sPublicKey, sizeof sPublicKey) != 0) return -1;
    sPublicKeySet = true;
    return 0;
}

int load_manifest(const char* path) {
    FileStamp stamp = {};
    int32_t len = 0;
    sManifestLen = 0;
    wipe(sManifest, MANIFEST_MAX);
    if (read_manifest(path, &len, &stamp, "") != 0) return -1;
    take_staged(len);
    sSeen = FileSeen{stamp, 0};
    return 0;
}

bool file_changed(const char* path, FileSeen* seen) {
    FileStamp now = {};
    const int err = sys_file_stamp(path, &now);
    const FileStamp& was = seen->stamp;
    const bool same = now.size == was.size && now.mtime_ns == was.mtime_ns && now.kind == was.kind;
    if (err == seen->error && (err != 0 || same)) return false;
    *seen = FileSeen{now, err};
    return true;
}

void reload_manifest_if_changed(bool asked) {
    const char* path = sOpt.manifest_path;
    if (!path) return;
    if (!file_changed(path, &sSeen) && !asked) return;
    FileStamp stamp = {};
    int32_t len = 0;
    if (read_manifest(path, &len, &stamp, " (the manifest held stays)") != 0) {
        sMetrics.manifest_reload_failures++;
        return;
    }
    take_staged(len);
    sSeen = FileSeen{stamp, 0};   // what was read, should the file have changed since it was looked at
    sMetrics.manifest_reloads++;
    verbose_log("manifest %s reloaded: %d bytes", path, int(len));
}
