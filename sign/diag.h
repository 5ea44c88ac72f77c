// The signer's two roads out: a result line on standard output and a diagnostic on standard error.
#pragma once

// Writes one diagnostic line to standard error: "zan-sign: ", the text formatted as printf does, and
// a line feed, added here so that no caller can leave them out. A line that fits a fixed buffer of a
// few kilobytes leaves in a single write; a longer one (a very long path) is written whole, in several.
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes text formatted as printf does to standard output in one write and flushes it: a result that
// is lost (a full disk behind a redirection) must not end in success. fmt carries its own line feeds.
// 0, or -1 after the diagnostic.
int put_result(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
