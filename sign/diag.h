// The one road by which the signer's diagnostics leave: one line on standard error.
#pragma once

// Writes one diagnostic, formatted as printf does, to standard error. fmt is the whole line:
// "zan-sign: " first and the line feed last. A line that fits a fixed buffer of a few kilobytes
// leaves in a single write; a longer one (a very long path) is written whole, in several.
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
