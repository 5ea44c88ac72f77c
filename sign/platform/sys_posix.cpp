// The signer's platform layer for Linux: getrandom, open/write/fsync/close, stat, readlink, rename.
#include "platform/sys.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// A chain of more symbolic links than this is taken as a loop, as the kernel does.
constexpr int MAX_LINKS = 40;
// Attempts at a fresh name for the new output file before giving up.
constexpr unsigned MAX_TEMP_NAMES = 100;

int sys_random(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        got += size_t(r);
    }
    return 0;
}

// Writes all n bytes, going on after a short write or an interrupted call. 0, or -1.
static int write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= size_t(w);
    }
    return 0;
}

int sys_create_new(const char* path, const uint8_t* data, size_t n, int* err) {
    // O_EXCL with O_CREAT fails on any existing name, a symbolic link included, so nothing that is
    // already there is ever opened, truncated or followed.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = errno;
        return SYS_CREATE_FAILED;
    }
    int r = 0;
    if (write(fd, data, n) != ssize_t(n) || fsync(fd) != 0) r = SYS_WRITE_FAILED;
    if (close(fd) != 0) r = SYS_WRITE_FAILED;
    return r;
}

int sys_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens path as fopen "wb" would (created 0666 less the umask, or truncated) and writes both pieces.
static int write_direct(const char* path, const uint8_t* head, size_t head_len, const uint8_t* tail,
                        size_t tail_len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    int r = 0;
    if (write_all(fd, head, head_len) != 0 || write_all(fd, tail, tail_len) != 0) r = -1;
    if (close(fd) != 0) r = -1;
    return r;
}

// Follows the symbolic links from path to the name that a write through path finally lands on, and
// puts it in out (cap bytes). A relative link counts from the folder that holds it. The last name need
// not exist. 0, or -1 for a loop, a name too long or a failed look-up.
static int final_name(const char* path, char* out, size_t cap) {
    size_t len = std::strlen(path);
    if (len >= cap) return -1;
    std::memcpy(out, path, len + 1);
    for (int hops = 0; hops <= MAX_LINKS; hops++) {
        struct stat st;
        if (lstat(out, &st) != 0) return errno == ENOENT ? 0 : -1;
        if (!S_ISLNK(st.st_mode)) return 0;
        char link[PATH_MAX];
        ssize_t n = readlink(out, link, sizeof link);
        if (n <= 0 || size_t(n) >= sizeof link) return -1;
        link[n] = '\0';
        size_t keep = 0;   // how much of out stays in front of the link's text
        if (link[0] != '/') {
            const char* slash = std::strrchr(out, '/');
            keep = slash ? size_t(slash - out) + 1 : 0;
        }
        if (keep + size_t(n) >= cap) return -1;
        std::memcpy(out + keep, link, size_t(n) + 1);
    }
    return -1;
}

int sys_replace_file(const char* path, const uint8_t* head, size_t head_len, const uint8_t* tail,
                     size_t tail_len) {
    struct stat old;
    bool exists = stat(path, &old) == 0;
    if (!exists && errno != ENOENT) return -1;
    if (exists && !S_ISREG(old.st_mode)) return write_direct(path, head, head_len, tail, tail_len);

    char target[PATH_MAX];
    if (final_name(path, target, sizeof target) != 0) return -1;
    if (exists) {
        // A link whose text names no path of its own (such as /proc/self/fd/N) does not lead to the
        // file itself; such a file can only be written through the link, directly.
        struct stat t;
        if (stat(target, &t) != 0 || t.st_dev != old.st_dev || t.st_ino != old.st_ino)
            return write_direct(path, head, head_len, tail, tail_len);
    }

    // The new file sits beside the target, on the same file system, so that the rename is atomic.
    // Mode 0666 less the umask is what a plain create gives.
    char temp[PATH_MAX + 32];
    int fd = -1;
    for (unsigned attempt = 0; attempt < MAX_TEMP_NAMES && fd < 0; attempt++) {
        int len = std::snprintf(temp, sizeof temp, "%s.zan-sign.%ld.%u", target, long(getpid()), attempt);
        if (len < 0 || size_t(len) >= sizeof temp) return -1;
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    int r = 0;
    if (write_all(fd, head, head_len) != 0 || write_all(fd, tail, tail_len) != 0 || fsync(fd) != 0) r = -1;
    if (close(fd) != 0) r = -1;
    if (r == 0 && rename(temp, target) != 0) r = -1;
    if (r != 0) unlink(temp);
    return r;
}
