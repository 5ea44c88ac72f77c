// keygen, public, sign, verify, ticket-key and ticket: the signer's commands, from their arguments to
// their exit codes.
#include "commands.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "ed25519/ed25519.h"
#include "files.h"
#include "hex.h"
#include "keyfile.h"
#include "manifest.h"
#include "platform/sys.h"
#include "ticket.h"
#include "ed25519/wipe.h"

using zan::ed25519::ed_wipe;

// A buffer that holds a secret (the seed or its digits); it is wiped on every way out of its scope.
template <size_t N>
struct Secret {
    uint8_t b[N];
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { ed_wipe(b, N); }
};

// Prints the public key of the seed as 64 lowercase digits and a line feed.
static int print_public(const uint8_t seed[SEED_LEN]) {
    uint8_t pk[PUBLIC_LEN];
    ed25519_public_key(pk, seed);
    char text[2 * PUBLIC_LEN + 1];
    hex(pk, PUBLIC_LEN, text);
    return put_result("%s\n", text) == 0 ? EXIT_OK : EXIT_FAIL;
}

static int no_randomness() {
    diag("no randomness (BCryptGenRandom)");
    return EXIT_FAIL;
}

// Writes the n bytes of a new key file at key_path; never opens an existing path. 0, or -1 after its
// one line.
static int create_key_file(const char* key_path, const uint8_t* text, size_t n) {
    int err = 0;
    const int r = sys_create_new(key_path, text, n, &err);
    if (r == SYS_CREATE_FAILED) {
        diag("%s: %s (an existing key is never overwritten)", key_path, sys_error_text(err));
        return -1;
    }
    if (r != 0) {
        diag("%s: cannot write: %s", key_path, sys_error_text(err));
        return -1;
    }
    return 0;
}

int cmd_keygen(const char* key_path) {
    Secret<SEED_LEN> seed;
    // The random source comes first: when it fails, no file has been touched.
    if (sys_random(seed.b, SEED_LEN) != 0) return no_randomness();
    Secret<KEY_FILE_LEN + 1> text;   // the digits, the line feed, and hex's zero byte (overwritten)
    hex(seed.b, SEED_LEN, reinterpret_cast<char*>(text.b));
    text.b[2 * SEED_LEN] = '\n';
    if (create_key_file(key_path, text.b, KEY_FILE_LEN) != 0) return EXIT_FAIL;
    return print_public(seed.b);
}

int cmd_public(const char* key_path) {
    Secret<SEED_LEN> seed;
    if (read_seed(key_path, seed.b) != 0) return EXIT_FAIL;
    return print_public(seed.b);
}

int cmd_sign(const char* key_path, const char* manifest_path, const char* out_path) {
    Secret<SEED_LEN> seed;
    if (read_seed(key_path, seed.b) != 0) return EXIT_FAIL;   // the manifest is not read then
    uint8_t data[MANIFEST_IN_MAX];
    size_t len = 0;
    if (read_file(manifest_path, data, MANIFEST_IN_MAX, &len) != 0) return EXIT_FAIL;
    // An old signature line and everything after it are dropped: only the body is signed again.
    const uint8_t* old_signature;
    size_t body = signed_len(data, len, &old_signature);
    if (check_body(data, body) != 0) {
        diag("%s: empty, or its last line has no newline", manifest_path);
        return EXIT_FAIL;
    }
    // Writing the signed manifest over the key file would lose the key for good; any spelling of its
    // path, or a link to it, counts.
    if (sys_same_file(key_path, out_path)) {
        diag("%s: is the secret-key file; it is never overwritten", out_path);
        return EXIT_FAIL;
    }
    uint8_t signature[SIGNATURE_LEN];
    ed25519_sign(signature, data, body, seed.b);
    uint8_t line[SIG_LINE_LEN];
    signature_line(signature, line);
    // The input is read whole by now, so the output may be the manifest itself. A pipe or a folder
    // is refused before anything opens it: a pipe without a reader would hold the run for good.
    int err = 0;
    const int r = replace_file(out_path, data, body, line, SIG_LINE_LEN, &err);
    if (r == REPLACE_NOT_REGULAR) {
        diag("%s: not a regular file", out_path);
        return EXIT_FAIL;
    }
    if (r != 0) {
        diag("%s: cannot write: %s", out_path, sys_error_text(err));
        return EXIT_FAIL;
    }
    return EXIT_OK;
}

int cmd_verify(const char* public_hex, const char* path) {
    uint8_t pk[PUBLIC_LEN];
    if (unhex(public_hex, pk, PUBLIC_LEN) != 0) {
        diag("not a public key (64 hex digits)");
        return EXIT_USAGE;
    }
    uint8_t data[SIGNED_MAX + 1];   // the limit and a zero byte after the data, where digits may end
    size_t len = 0;
    if (read_file(path, data, SIGNED_MAX, &len) != 0) return EXIT_USAGE;
    data[len] = 0;
    const uint8_t* text;
    size_t body = signed_len(data, len, &text);
    // A missing line, digits that do not decode, and a signature that fails any check are all bad.
    uint8_t signature[SIGNATURE_LEN];
    bool good = text && unhex(reinterpret_cast<const char*>(text), signature, SIGNATURE_LEN) == 0 &&
                ed25519_verify(signature, data, body, pk) == 0;
    if (!good) {
        put_result("zan-sign: %s: BAD signature\n", path);
        return EXIT_FAIL;
    }
    return put_result("zan-sign: %s: good signature\n", path) == 0 ? EXIT_OK : EXIT_FAIL;
}

int cmd_ticket_key(const char* key_path) {
    Secret<TICKET_SECRET_LEN> secret;
    if (sys_random(secret.b, TICKET_SECRET_LEN) != 0) return no_randomness();
    // Key id 0 marks "no ticket". A working source gives it once in 2^32 draws, so a few draws more
    // settle it; a source that keeps giving zeros is taken as broken.
    uint32_t key_id = 0;
    for (int draw = 0; draw < 4 && key_id == 0; draw++) {
        uint8_t id[4];
        if (sys_random(id, sizeof id) != 0) return no_randomness();
        key_id = uint32_t(id[0]) << 24 | uint32_t(id[1]) << 16 | uint32_t(id[2]) << 8 | id[3];
    }
    if (key_id == 0) return no_randomness();
    Secret<TICKET_KEY_FILE_LEN + 1> text;
    ticket_key_text(reinterpret_cast<char*>(text.b), key_id, secret.b);
    return create_key_file(key_path, text.b, TICKET_KEY_FILE_LEN) == 0 ? EXIT_OK : EXIT_FAIL;
}

int cmd_ticket(const char* key_path, const char* player_id, const char* build, const char* seconds) {
    // The arguments are checked before the key file is read.
    TicketFields f = {};
    const size_t player_len = std::strlen(player_id);
    if (player_len == 0 || player_len > PLAYER_ID_LEN) {
        diag("not a player id (1 to %u bytes)", unsigned(PLAYER_ID_LEN));
        return EXIT_USAGE;
    }
    std::memcpy(f.player_id, player_id, player_len);   // the rest stays NUL
    if (parse_decimal(build, UINT64_MAX, &f.build) != 0) {
        diag("not a build (a whole number from 0 to 18446744073709551615)");
        return EXIT_USAGE;
    }
    uint64_t life = 0;
    if (parse_decimal(seconds, TICKET_SECONDS_MAX, &life) != 0 || life == 0) {
        diag("not a ticket's life (a whole number of seconds from 1 to %llu, ten years)",
             static_cast<unsigned long long>(TICKET_SECONDS_MAX));
        return EXIT_USAGE;
    }
    Secret<TICKET_SECRET_LEN> secret;
    if (read_ticket_key(key_path, &f.key_id, secret.b) != 0) return EXIT_FAIL;
    uint64_t now = 0;
    if (sys_unix_seconds(&now) != 0) {
        diag("the wall clock cannot be read");
        return EXIT_FAIL;
    }
    f.expires = now + life;
    uint8_t ticket[TICKET_LEN];
    ticket_make(ticket, f, secret.b);
    char text[2 * TICKET_LEN + 1];
    hex(ticket, TICKET_LEN, text);
    return put_result("%s\n", text) == 0 ? EXIT_OK : EXIT_FAIL;
}
