// The signer's two ways with files: a regular file read whole into a fixed buffer with a byte limit,
// and an output file replaced so that it is never left half written.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the regular file at path whole, in binary, into buffer: at most limit bytes, their count in
// *length. A path that is no regular file (a folder, a pipe, a device) is refused before anything
// could wait on it. A file with more than limit bytes is refused; the byte that shows it is read
// aside, never into buffer, so buffer needs exactly limit bytes. No zero byte is put after the data.
// When others_can_read is given it is set to 1 if users other than the file's owner may read it.
// 0, or -1 after printing the one line that says why (not a regular file, the system's reason why
// it cannot be opened or read, or too large).
int read_file(const char* path, uint8_t* buffer, size_t limit, size_t* length, int* others_can_read = nullptr);

// replace_file's answer for a folder, a pipe, a socket or a block device.
constexpr int REPLACE_NOT_REGULAR = -2;

// Makes the file at path hold exactly head then tail (either may be empty). A regular file, or a path
// that does not exist yet, is written as a new file beside it that takes the old file's place only
// once both pieces are written, flushed and closed, so that on failure the old file stays as it was
// and the new one is removed. A new file gets the permissions of a plain create; a replaced one keeps
// its own (owner, group and bits, or its access list) where the file system and the user's rights allow. A symbolic link is followed and its target replaced, so the link stays. When the folder
// allows no new file but the file itself may be written, it is written in place. A character device
// (/dev/null, NUL) is written directly. 0; REPLACE_NOT_REGULAR (nothing was opened); or -1 when
// anything failed, with *err the error number (sys_error_text tells it) of the first call that failed. Prints
// nothing.
int replace_file(const char* path, const uint8_t* head, size_t head_len, const uint8_t* tail, size_t tail_len,
                 int* err);
