// The commands of zan-sign. Each prints its own lines (results on standard output, one
// diagnostic on standard error) and returns the process's exit code: EXIT_OK, EXIT_FAIL or EXIT_USAGE.
#pragma once

// 0: success or a good signature; 1: a failure while running or a bad signature; 2: a usage error,
// for verify also a bad public key argument or a file that cannot be read or is too large, and for
// ticket a player id, build or life in seconds out of range.
constexpr int EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2;

// Makes a seed from the random source, stores it in a new secret-key file at key_path (never an
// existing path) and prints the public key.
int cmd_keygen(const char* key_path);

// Prints the public key of the secret-key file at key_path.
int cmd_public(const char* key_path);

// Signs the body of the manifest at manifest_path (everything before its first signature line) and
// writes body and signature line to out_path, which may be the manifest itself but never the key file.
int cmd_sign(const char* key_path, const char* manifest_path, const char* out_path);

// Checks the signed file at path against the public key given as 64 hexadecimal digits.
int cmd_verify(const char* public_hex, const char* path);

// Draws a key id (never 0) and a 32-byte secret from the random source and stores them in a new ticket
// key file at key_path (never an existing path). Prints nothing.
int cmd_ticket_key(const char* key_path);

// Prints the ticket, as 104 lowercase hex digits and a line feed, that the ticket key at key_path
// gives the player id (1 to 24 bytes) for the build (decimal, 0 to 2^64 - 1), valid from now for
// the given seconds (decimal, 1 to TICKET_SECONDS_MAX).
int cmd_ticket(const char* key_path, const char* player_id, const char* build, const char* seconds);
