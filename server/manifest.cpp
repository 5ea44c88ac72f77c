// Loading and reloading the manifest file.
#include "manifest.h"

#include <cstdio>
#include <cstring>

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

uint8_t   sStaging[MANIFEST_MAX];   // a reload is read here and taken only when it is good
FileStamp sSeen = {};               // the file as last looked at
int       sSeenError = 0;           // the error of that look, 0 when it found the file

// 1 when lo <= v <= hi, without a branch: both differences are non-negative exactly then.
uint32_t in_range(int32_t v, int32_t lo, int32_t hi) {
    return uint32_t(~((v - lo) | (hi - v)) >> 31) & 1u;
}

// Clears a buffer that may hold a secret, in a way that the compiler keeps.
void wipe(uint8_t* p, size_t n) {
    volatile uint8_t* v = p;
    for (size_t i = 0; i < n; i++) v[i] = 0;
}

bool same_stamp(const FileStamp& a, const FileStamp& b) {
    return a.size == b.size && a.mtime_ns == b.mtime_ns && a.kind == b.kind;
}

// Reads the file at path into buf (MANIFEST_MAX bytes) and checks it. 0 with its length and stamp, or
// -1 after one line on stderr that ends with `tail`. A secret key read by mistake is wiped.
int read_manifest(const char* path, uint8_t* buf, int32_t* len, FileStamp* stamp, const char* tail) {
    size_t got = 0;
    int more = 0;
    const int err = sys_read_file(path, buf, MANIFEST_MAX, &got, &more, stamp);
    if (err == FILE_NOT_REGULAR) {
        diag("cannot read %s: not a regular file%s", path, tail);
        return -1;
    }
    if (err != 0) {
        diag("cannot read %s: %s%s", path, std::strerror(err), tail);
        return -1;
    }
    if (more) {
        diag("%s: larger than %d bytes%s", path, MANIFEST_MAX, tail);
        return -1;
    }
    if (looks_like_key_file(buf, got)) {
        wipe(buf, got);
        diag("%s: a zan-sign secret-key file, not a manifest: refused%s", path, tail);
        return -1;
    }
    *len = int32_t(got);
    return 0;
}

}  // namespace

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

int load_manifest(const char* path) {
    FileStamp stamp = {};
    int32_t len = 0;
    sManifestLen = 0;
    if (read_manifest(path, sManifest, &len, &stamp, "") != 0) return -1;
    sManifestLen = len;
    sSeen = stamp;
    sSeenError = 0;
    return 0;
}

void reload_manifest_if_changed() {
    const char* path = sOpt.manifest_path;
    if (!path) return;
    const bool asked = sReload.exchange(0) != 0;
    FileStamp now = {};
    const int err = sys_file_stamp(path, &now);
    const bool unchanged = err == sSeenError && (err != 0 || same_stamp(now, sSeen));
    if (unchanged && !asked) return;
    sSeen = now;
    sSeenError = err;
    FileStamp stamp = {};
    int32_t len = 0;
    if (read_manifest(path, sStaging, &len, &stamp, " (the manifest held stays)") != 0) {
        sMetrics.manifest_reload_failures++;
        return;
    }
    std::memcpy(sManifest, sStaging, size_t(len));
    sManifestLen = len;
    sSeen = stamp;   // what was read, should the file have changed since it was looked at
    sSeenError = 0;
    sMetrics.manifest_reloads++;
    verbose_log("manifest %s reloaded: %d bytes", path, int(len));
}
