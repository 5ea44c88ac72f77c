// The bounded whole-file reader and the replacement of an output file, each one sequence over the
// thin file calls of the platform layer.
#include "files.h"

#include <cstdio>
#include <cstring>

#include "diag.h"
#include "platform/sys.h"
#include "ed25519/wipe.h"

using zan::ed25519::ed_wipe;

static_assert(REPLACE_NOT_REGULAR == SYS_NOT_REGULAR);

// Attempts at a fresh name for the new output file before giving up.
constexpr unsigned MAX_TEMP_NAMES = 100;
// Room after the target's name for ".zan-sign.<process>.<attempt>".
constexpr size_t TEMP_SUFFIX_CAP = 48;

int read_file(const char* path, uint8_t* buffer, size_t limit, size_t* length, int* others_can_read) {
    SysFile f = 0;
    int err = 0;
    const int opened = sys_open_read(path, &f, &err);
    if (opened == SYS_NOT_REGULAR) {
        diag("%s: not a regular file", path);
        return -1;
    }
    if (opened != 0) {
        diag("%s: %s", path, sys_error_text(err));
        return -1;
    }
    // Every read that goes on adds at least one byte, so the loop turns at most limit times. The
    // bytes go straight into buffer: no stream buffer keeps a copy of a secret key.
    size_t n = 0;
    long got = 1;
    while (n < limit) {
        got = sys_read(f, buffer + n, limit - n, &err);
        if (got <= 0) break;
        n += size_t(got);
    }
    uint8_t more = 0;   // the byte after the limit, if there is one; it has no room in buffer
    if (got > 0) got = sys_read(f, &more, 1, &err);
    ed_wipe(&more, 1);
    if (got < 0) {
        // A failed read is not the end of the file: a short read must not pass for the whole file.
        sys_close(f);
        diag("%s: %s", path, sys_error_text(err));
        return -1;
    }
    if (others_can_read) *others_can_read = sys_others_can_read(f);
    sys_close(f);
    *length = n;
    if (got > 0) {
        diag("%s: larger than %u bytes", path, unsigned(limit));
        return -1;
    }
    return 0;
}

// The output's final name and the new file's name beside it; one replacement a run.
static char sTarget[SYS_NAME_CAP];
static char sTemp[SYS_NAME_CAP + TEMP_SUFFIX_CAP];

// Each step below returns 0, or -1 with *err the error number of the call that failed; the calls
// that tidy up after a failure come after it is read, so they cannot change it.
static int failed(int* err) {
    *err = sys_last_error();
    return -1;
}

static int write_pieces(SysFile f, const uint8_t* head, size_t head_len, const uint8_t* tail, size_t tail_len,
                        int* err) {
    return sys_write(f, head, head_len) == 0 && sys_write(f, tail, tail_len) == 0 ? 0 : failed(err);
}

// Empties the existing file or device name and writes both pieces into it, as the plain "wb" open of
// old did: on a failure what was written stays.
static int write_in_place(const char* name, SysOutput kind, const uint8_t* head, size_t head_len, const uint8_t* tail,
                          size_t tail_len, int* err) {
    SysFile f = 0;
    const int opened = sys_open_existing(name, kind, &f);
    if (opened == SYS_NOT_REGULAR) return opened;
    if (opened != 0) return failed(err);
    int r = write_pieces(f, head, head_len, tail, tail_len, err);
    if (sys_finish(f, kind != SYS_OUT_DEVICE) != 0 && r == 0) r = failed(err);
    return r;
}

int replace_file(const char* path, const uint8_t* head, size_t head_len, const uint8_t* tail, size_t tail_len,
                 int* err) {
    SysOld old = {0, 0, 0};
    const int found = sys_output_target(path, sTarget, &old);
    if (found == SYS_NOT_REGULAR) return found;
    if (found < 0) return failed(err);
    const SysOutput kind = static_cast<SysOutput>(found);
    if (kind == SYS_OUT_DEVICE || kind == SYS_OUT_IN_PLACE)
        return write_in_place(sTarget, kind, head, head_len, tail, tail_len, err);

    // The new file sits beside the target, in the same folder, so that it takes the target's place in
    // one step.
    SysFile f = 0;
    int made = SYS_TAKEN;
    for (unsigned attempt = 0; attempt < MAX_TEMP_NAMES && made == SYS_TAKEN; attempt++) {
        const int len = std::snprintf(sTemp, sizeof sTemp, "%s.zan-sign.%lu.%u", sTarget, sys_process_id(), attempt);
        if (len < 0 || size_t(len) >= sizeof sTemp) {
            *err = SYS_ERR_NAME_TOO_LONG;
            return -1;
        }
        made = sys_create_temp(sTemp, &f);
    }
    // A folder that the operator may not add to can still hold a file that the operator may write.
    if (made == SYS_NO_ROOM && kind == SYS_OUT_FILE)
        return write_in_place(sTarget, kind, head, head_len, tail, tail_len, err);
    if (made == SYS_TAKEN) {
        *err = SYS_ERR_EXISTS;
        return -1;
    }
    if (made != 0) return failed(err);   // the create's own reason, a folder without room included
    int r = write_pieces(f, head, head_len, tail, tail_len, err);
    if (r == 0 && kind == SYS_OUT_FILE) sys_keep_mode(f, sTarget, &old);
    if (sys_finish(f, 1) != 0 && r == 0) r = failed(err);
    if (r == 0 && sys_move_over(sTemp, sTarget) != 0) r = failed(err);
    if (r != 0) sys_remove(sTemp);
    return r;
}
