// The key file readers.
#include "keyfile.h"

#include <cstring>

#include "diag.h"
#include "files.h"
#include "hex.h"
#include "platform/sys.h"
#include "ticket.h"
#include "ed25519/wipe.h"

using zan::ed25519::ed_wipe;

static_assert(TICKET_SECRET_LEN == 32);

// The key still serves, as other key tools do; the operator learns that others may have it, and the
// command that mends it (the path quoted when a shell would split it). what names the kind of file.
static void warn_shared(const char* path, const char* what) {
    const char* quote = std::strpbrk(path, " \t") ? "\"" : "";
    diag("%s: other users can read this %s; make it private to its owner: %s%s%s%s%s", path, what, SYS_PRIVATE_BEFORE,
         quote, path, quote, SYS_PRIVATE_AFTER);
}

// Reads the key file at path, at most MAX bytes, and hands its text (a zero byte after it) and length
// to parse, which returns 0 when the text is a key. Every copy of the text is wiped before the return.
// 0, or -1 after the one line: the reader's, or "path: not_key" when parse refuses the text; a file
// that others can read then gets its warning, kind naming the file.
template <size_t MAX, typename Parse>
static int read_key_file(const char* path, const char* not_key, const char* kind, Parse parse) {
    uint8_t text[MAX + 1];   // the limit and the zero byte put after the data
    size_t len = 0;
    int shared = 0;
    if (read_file(path, text, MAX, &len, &shared) != 0) {
        ed_wipe(text, sizeof text);
        return -1;
    }
    text[len] = 0;
    const int r = parse(reinterpret_cast<const char*>(text), len);
    ed_wipe(text, sizeof text);
    if (r != 0) {
        diag("%s: %s", path, not_key);
        return -1;
    }
    if (shared) warn_shared(path, kind);
    return 0;
}

int read_seed(const char* path, uint8_t seed[SEED_LEN]) {
    return read_key_file<KEY_FILE_MAX>(path, "not a secret key (64 hex digits)", "secret-key file",
                                       [seed](const char* text, size_t) { return unhex(text, seed, SEED_LEN); });
}

int read_ticket_key(const char* path, uint32_t* key_id, uint8_t secret[32]) {
    static const char NOT_KEY[] = "not a ticket key (8 hex digits of a key id other than 0, a space, 64 hex digits)";
    auto parse = [key_id, secret](const char* text, size_t len) { return ticket_key_parse(text, len, key_id, secret); };
    return read_key_file<TICKET_KEY_FILE_MAX>(path, NOT_KEY, "ticket key file", parse);
}
