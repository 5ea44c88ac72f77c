// The signer's platform layer for Linux: getrandom, clock_gettime, open/read/write/fsync/close, stat,
// readlink, rename.
#include "platform/sys.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// A chain of more symbolic links than this is taken as a loop, as the kernel does.
constexpr int MAX_LINKS = 40;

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

int sys_unix_seconds(uint64_t* seconds) {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return -1;
    *seconds = uint64_t(ts.tv_sec);
    return 0;
}

// Writes all n bytes, going on after a short write or an interrupted call. 0, or -1.
static int write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = EIO;   // no progress and no reason given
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
    if (write_all(fd, data, n) != 0 || fsync(fd) != 0) {
        *err = errno;
        r = SYS_WRITE_FAILED;
    }
    if (close(fd) != 0 && r == 0) {
        *err = errno;
        r = SYS_WRITE_FAILED;
    }
    return r;
}

int sys_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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

// Copies path into target (SYS_NAME_CAP bytes). 0, or -1 when it does not fit.
static int copy_name(const char* path, char* target) {
    size_t len = std::strlen(path);
    if (len >= SYS_NAME_CAP) return -1;
    std::memcpy(target, path, len + 1);
    return 0;
}

int sys_open_read(const char* path, SysFile* f, int* err) {
    // A pipe or a device is turned away by its name before anything opens it; the open itself does
    // not wait (O_NONBLOCK), and what it opened is checked again, in case the name changed between.
    struct stat st;
    if (stat(path, &st) != 0) {
        *err = errno;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) return SYS_NOT_REGULAR;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return SYS_NOT_REGULAR;
    }
    *f = fd;
    return 0;
}

long sys_read(SysFile f, uint8_t* p, size_t n, int* err) {
    for (;;) {
        ssize_t r = read(int(f), p, n);
        if (r >= 0) return long(r);
        if (errno != EINTR) {
            *err = errno;
            return -1;
        }
    }
}

int sys_others_can_read(SysFile f) {
    struct stat st;
    return fstat(int(f), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0 ? 1 : 0;
}

void sys_close(SysFile f) { close(int(f)); }

int sys_output_target(const char* path, char* target, SysOld* old) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) return -1;
        return final_name(path, target, SYS_NAME_CAP) == 0 ? SYS_OUT_NEW : -1;
    }
    if (S_ISCHR(st.st_mode)) return copy_name(path, target) == 0 ? SYS_OUT_DEVICE : -1;
    if (!S_ISREG(st.st_mode)) return SYS_NOT_REGULAR;
    old->mode = unsigned(st.st_mode & 0777);
    old->owner = st.st_uid;
    old->group = st.st_gid;
    if (final_name(path, target, SYS_NAME_CAP) != 0) return -1;
    // A link whose text names no path of its own (such as /proc/self/fd/N) does not lead to the file
    // itself; such a file can only be written through the link, in place.
    struct stat t;
    if (stat(target, &t) != 0 || t.st_dev != st.st_dev || t.st_ino != st.st_ino)
        return copy_name(path, target) == 0 ? SYS_OUT_IN_PLACE : -1;
    return SYS_OUT_FILE;
}

int sys_create_temp(const char* name, SysFile* f) {
    // Mode 0666 less the umask is what a plain create gives.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return SYS_TAKEN;
        return errno == EACCES || errno == EPERM ? SYS_NO_ROOM : -1;
    }
    *f = fd;
    return 0;
}

int sys_open_existing(const char* name, SysOutput kind, SysFile* f) {
    // Opened without waiting: a name that has become a pipe since it was looked at would otherwise
    // hold the open until a reader comes. Writes then wait as usual.
    int fd = open(name, O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    const bool fits = fstat(fd, &st) == 0 && (kind == SYS_OUT_DEVICE ? S_ISCHR(st.st_mode) : S_ISREG(st.st_mode));
    const int flags = fits ? fcntl(fd, F_GETFL) : -1;
    if (!fits || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return fits ? -1 : SYS_NOT_REGULAR;
    }
    *f = fd;
    return 0;
}

int sys_write(SysFile f, const uint8_t* p, size_t n) { return write_all(int(f), p, n); }

void sys_keep_mode(SysFile f, const char*, const SysOld* old) {
    // The group counts as much as the bits: 0640 for another group lets other users read. Only root may
    // give a file away, and a user only to a group of their own; what is refused stays as created. A
    // file system without owners or modes (FAT) refuses both, and the write still goes on.
    const int fd = int(f);
    if (fchown(fd, uid_t(old->owner), gid_t(old->group)) != 0 && fchown(fd, uid_t(-1), gid_t(old->group)) != 0) {
        // The new file stays the user's, with the user's group.
    }
    if (fchmod(fd, mode_t(old->mode)) != 0) {
        // Likewise: the permissions of a plain create.
    }
}

int sys_finish(SysFile f, int sync) {
    int r = sync && fsync(int(f)) != 0 ? -1 : 0;
    if (close(int(f)) != 0) r = -1;
    return r;
}

int sys_move_over(const char* temp, const char* target) { return rename(temp, target) == 0 ? 0 : -1; }

void sys_remove(const char* name) { unlink(name); }

int sys_last_error() { return errno; }

const int SYS_ERR_EXISTS = EEXIST, SYS_ERR_NAME_TOO_LONG = ENAMETOOLONG;

const char* sys_error_text(int err) { return std::strerror(err); }

int sys_arguments(int*, char***) { return 0; }   // the bytes as the caller gave them

unsigned long sys_process_id() { return static_cast<unsigned long>(getpid()); }
