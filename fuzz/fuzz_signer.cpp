// libFuzzer target: the signer's parsers of untrusted text. The split of a signed manifest
// (signed_len), the hexadecimal decoder (unhex, and hex back), the secret-key and ticket key file
// readers (read_seed, read_ticket_key, through a file) and the whole verify command over arbitrary file contents and public-key text. Each
// result is judged against the rules of the formats, written here apart from the code under test, and
// the verdict of verify against OpenSSL's Ed25519 verification.
//
// Input: one byte k, then k bytes of public-key text (up to its first zero byte, as a command-line
// argument would be), then the file's contents (the rest).
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "files.h"
#include "hex.h"
#include "keyfile.h"
#include "manifest.h"
#include "report.h"
#include "ticket.h"

namespace {

std::string gPath;   // the scratch file that read_seed and verify read
int gFd = -1;

void remove_scratch() {
    if (!gPath.empty()) unlink(gPath.c_str());
}

void write_scratch(const uint8_t* data, size_t n) {
    if (ftruncate(gFd, 0) != 0 || (n > 0 && pwrite(gFd, data, n, 0) != ssize_t(n)))
        fuzz_fail("cannot write the scratch file");
}

int digit_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The rule of the hexadecimal forms: 2 * count digits of either case from the start, then a zero
// byte, a line feed or a carriage return. text holds n bytes and a zero byte after them. Fills out.
bool hex_rule(const char* text, size_t n, size_t count, uint8_t* out) {
    if (n < 2 * count) {
        // The text ends (its zero byte) before the digits do, unless a zero byte inside it comes first:
        // either way a zero byte stands where a digit must.
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        const int hi = digit_value(uint8_t(text[2 * i])), lo = digit_value(uint8_t(text[2 * i + 1]));
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    const char end = text[2 * count];
    return end == '\0' || end == '\n' || end == '\r';
}

// unhex against the rule, on an exact-size copy with its zero byte (so that reading past it is a
// finding); a decoded value must also come back out of hex as the digits in lowercase.
bool judge_unhex(const uint8_t* p, size_t n, size_t count, uint8_t* out) {
    std::vector<char> text(p, p + n);
    text.push_back('\0');
    std::vector<uint8_t> got(count), want(count);
    const bool ok = unhex(text.data(), got.data(), count) == 0;
    if (ok != hex_rule(text.data(), n, count, want.data())) {
        fuzz_fail(ok ? "unhex accepts text that is not hexadecimal digits and an end"
                     : "unhex refuses good hexadecimal text");
    }
    if (!ok) return false;
    if (got != want) fuzz_fail("unhex decoded other bytes than the digits say");
    std::vector<char> back(2 * count + 1, 'x');
    hex(got.data(), count, back.data());
    for (size_t i = 0; i < 2 * count; i++) {
        const char c = text[i];
        if (back[i] != (c >= 'A' && c <= 'F' ? char(c + 32) : c))
            fuzz_fail("hex does not give back the digits in lowercase");
    }
    if (back[2 * count] != '\0') fuzz_fail("hex does not end its text with a zero byte");
    std::memcpy(out, got.data(), count);
    return true;
}

// signed_len against the rule, walked line by line: the body ends where the first line that begins
// with "signature " begins, and those ten bytes lie inside the data.
size_t judge_signed_len(const uint8_t* data, size_t n, const uint8_t** text) {
    std::vector<uint8_t> exact(data, data + n);
    const uint8_t* got_text = reinterpret_cast<const uint8_t*>(1);
    const size_t got = signed_len(exact.data(), n, &got_text);
    size_t want = n;
    for (size_t line = 0; line < n;) {
        if (n - line >= SIG_PREFIX_LEN && std::memcmp(data + line, "signature ", SIG_PREFIX_LEN) == 0) {
            want = line;
            break;
        }
        const void* lf = std::memchr(data + line, '\n', n - line);
        if (lf == nullptr) break;
        line = size_t(static_cast<const uint8_t*>(lf) - data) + 1;
    }
    if (got != want) fuzz_fail("signed_len put the end of the body elsewhere than the first signature line");
    if (want == n ? got_text != nullptr : got_text != exact.data() + want + SIG_PREFIX_LEN) {
        fuzz_fail("signed_len's signature text is not right after \"signature \"");
    }
    *text = want == n ? nullptr : data + want + SIG_PREFIX_LEN;
    return want;
}

// The ticket key file's rule, as the server reads it: 8 lowercase digits of a key id other than 0,
// a space, 64 lowercase digits, then only line ends (line feeds, or carriage returns each before
// one), in at most 256 bytes. Fills the id and the secret.
int lower_digit(uint8_t c) { return c >= 'A' && c <= 'F' ? -1 : digit_value(c); }

bool ticket_key_rule(const uint8_t* f, size_t n, uint32_t* id, uint8_t secret[32]) {
    if (n < 73 || n > 256 || f[8] != ' ') return false;
    for (size_t i = 73; i < n; i++) {
        if (f[i] == '\r' && i + 1 < n && f[i + 1] == '\n') i++;
        else if (f[i] != '\n') return false;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < 8; i++) {
        const int d = lower_digit(f[i]);
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    for (size_t i = 0; i < 32; i++) {
        const int hi = lower_digit(f[9 + 2 * i]), lo = lower_digit(f[10 + 2 * i]);
        if (hi < 0 || lo < 0) return false;
        secret[i] = uint8_t(hi << 4 | lo);
    }
    *id = v;
    return v != 0;
}

bool openssl_good(const uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t pk[32]) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32);
    bool good = false;
    if (key != nullptr) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        static const uint8_t none = 0;
        good = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
               EVP_DigestVerify(ctx, sig, 64, len ? msg : &none, len) == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
    ERR_clear_error();
    return good;
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_report_init();
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/zan-fuzz-signer-XXXXXX";
    gFd = mkstemp(path.data());
    if (gFd < 0) fuzz_fail("cannot make the scratch file");
    gPath = path;
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t k = data[0];
    if (k > size - 1) k = size - 1;
    const uint8_t* key_text = data + 1;
    const uint8_t* file = data + 1 + k;
    const size_t file_len = size - 1 - k;

    // The split and the decoding of the signature text that follows "signature ".
    const uint8_t* sig_text = nullptr;
    const size_t body = judge_signed_len(file, file_len, &sig_text);
    uint8_t sig[SIGNATURE_LEN] = {};
    const bool sig_ok = sig_text && judge_unhex(sig_text, size_t(file + file_len - sig_text), SIGNATURE_LEN, sig);

    // The public-key argument, read as the command line would hand it over: up to its first zero byte.
    const size_t key_len = strnlen(reinterpret_cast<const char*>(key_text), k);
    uint8_t pk[PUBLIC_LEN] = {};
    const bool pk_ok = judge_unhex(key_text, key_len, PUBLIC_LEN, pk);

    // The secret-key file reader on the file: at most 199 bytes, whose start is a key by the same rule.
    write_scratch(file, file_len);
    uint8_t seed[SEED_LEN], want_seed[SEED_LEN];
    const bool seed_ok = read_seed(gPath.c_str(), seed) == 0;
    bool seed_want = false;
    if (file_len <= KEY_FILE_MAX) {
        std::vector<char> text(file, file + file_len);
        text.push_back('\0');
        seed_want = hex_rule(text.data(), file_len, SEED_LEN, want_seed);
    }
    if (seed_ok != seed_want)
        fuzz_fail(seed_ok ? "read_seed accepts a file that holds no key" : "read_seed refuses a good key file");
    if (seed_ok && std::memcmp(seed, want_seed, SEED_LEN) != 0)
        fuzz_fail("read_seed read another seed than the file's digits");

    // The ticket key file reader on the same file.
    uint32_t id = 0, want_id = 0;
    uint8_t secret[32], want_secret[32];
    const bool ticket_ok = read_ticket_key(gPath.c_str(), &id, secret) == 0;
    const bool ticket_want = ticket_key_rule(file, file_len, &want_id, want_secret);
    if (ticket_ok != ticket_want)
        fuzz_fail(ticket_ok ? "read_ticket_key accepts a file that holds no ticket key"
                            : "read_ticket_key refuses a good ticket key file");
    if (ticket_ok && (id != want_id || std::memcmp(secret, want_secret, 32) != 0))
        fuzz_fail("read_ticket_key read another key than the file's digits");

    // verify: a bad key argument or a file over 1100 bytes is a usage error; otherwise the verdict is
    // good exactly when there is a signature line with 128 digits that OpenSSL accepts over the body.
    const std::string arg(reinterpret_cast<const char*>(key_text), key_len);
    const int code = cmd_verify(arg.c_str(), gPath.c_str());
    int want = EXIT_USAGE;
    if (pk_ok && file_len <= SIGNED_MAX) want = sig_ok && openssl_good(sig, file, body, pk) ? EXIT_OK : EXIT_FAIL;
    if (code != want) fuzz_fail("verify's exit code is not the one the file and key call for");
    return 0;
}
