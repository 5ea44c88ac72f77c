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

int read_seed(const char* path, uint8_t seed[SEED_LEN]) {
    uint8_t text[KEY_FILE_MAX + 1];   // the limit and the zero byte put after the data
    size_t len = 0;
    int shared = 0;
    if (read_file(path, text, KEY_FILE_MAX, &len, &shared) != 0) {
        ed_wipe(text, sizeof text);
        return -1;
    }
    text[len] = 0;
    int r = unhex(reinterpret_cast<const char*>(text), seed, SEED_LEN);
    ed_wipe(text, sizeof text);
    if (r != 0) {
        diag("%s: not a secret key (64 hex digits)", path);
        return -1;
    }
    if (shared) warn_shared(path, "secret-key file");
    return 0;
}

int read_ticket_key(const char* path, uint32_t* key_id, uint8_t secret[32]) {
    uint8_t text[TICKET_KEY_FILE_MAX + 1];
    size_t len = 0;
    int shared = 0;
    if (read_file(path, text, TICKET_KEY_FILE_MAX, &len, &shared) != 0) {
        ed_wipe(text, sizeof text);
        return -1;
    }
    text[len] = 0;
    const int r = ticket_key_parse(reinterpret_cast<const char*>(text), len, key_id, secret);
    ed_wipe(text, sizeof text);
    if (r != 0) {
        diag("%s: not a ticket key (8 hex digits of a key id other than 0, a space, 64 hex digits)", path);
        return -1;
    }
    if (shared) warn_shared(path, "ticket key file");
    return 0;
}
