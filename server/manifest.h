// The update manifest that MANIFEST replies hand out: read whole at start, and read again while
// serving whenever its file changes (size or modification time, looked at on each tick) or the
// reload signal asks for it. New bytes replace the old at once; waiting games and pairs are not
// touched. A file that cannot be taken leaves the manifest held as it was. With the studio's public
// key (--public-key), a file is taken only when its signature line verifies with that key, so that a
// file swapped in by mistake or half written is never handed out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sys.h"

// 1 when zan-sign would read the n bytes as a secret-key file: at most 199 bytes that begin with 64
// hexadecimal digits of either case, followed by the end of the file, a line feed, a carriage return
// or a zero byte; else 0. Such a file is the studio's secret, never a manifest (a signed manifest that
// short cannot begin with 64 digits). The digits' values steer no branch, since they may be a secret.
int looks_like_key_file(const uint8_t* bytes, size_t n);

// 1 when the n bytes hold PEM or OpenSSH private-key armour: a line that begins with "-----BEGIN "
// and, anywhere, "PRIVATE KEY-----" (PKCS#8, encrypted PKCS#8, the older RSA, EC and DSA forms and
// OpenSSH's own); else 0. Every byte is looked at the same way, whatever it holds.
int looks_like_private_key(const uint8_t* bytes, size_t n);

// Why the n bytes are not a manifest signed with the 32-byte public key, as the text of a refusal,
// or nullptr when they are: the first line that begins with "signature " carries 128 hexadecimal
// digits (either case) of an Ed25519 signature of every byte before it, and nothing follows the
// digits but one line end (a line feed, or a carriage return and a line feed).
const char* manifest_signature_fault(const uint8_t* bytes, size_t n, const uint8_t public_key[32]);

// Takes the --public-key text (64 hexadecimal digits of either case) as the key that every manifest
// must verify with from now on. 0, or -1 when the text is not such a key; nullptr clears the key.
int set_manifest_public_key(const char* hex);

// Reads the manifest file at path into sManifest / sManifestLen at start (0 for an empty file) and
// remembers its stamp for the reload check. 0, or -1 after its one line on stderr: the file cannot be
// read, is not a regular file, holds more than MANIFEST_MAX bytes, is a secret-key file or, with a
// public key set, does not verify with it (an empty file among them). Nothing is held after a refusal.
int load_manifest(const char* path);

// Set by the reload signal; the next tick reads the manifest file again, changed or not.
extern std::atomic<int> sReload;

// The reload signal's handler: sets sReload, nothing else.
void on_reload_signal(int sig);

// A file read again while serving (the manifest, each ticket key file) as last looked at: its stamp,
// and the error of that look (0 when it found the file).
struct FileSeen {
    FileStamp stamp;
    int error;
};

// Looks at the file at path again: true when the look finds another stamp or another error than
// *seen holds, which then holds what it found, so that a file that stays as it is after a refusal
// is not read again. After a good read the caller sets *seen to the stamp of what it read, error 0.
bool file_changed(const char* path, FileSeen* seen);

// At the tick: when a manifest path was given and its file's stamp differs from the one last seen
// (or the reload signal asked), reads the file again. Good bytes replace the manifest at once, with a verbose
// line that gives their count; otherwise the manifest held stays and one line on stderr says why.
// A file that stays unchanged after a refusal is not read again.
void reload_manifest_if_changed(bool asked);
