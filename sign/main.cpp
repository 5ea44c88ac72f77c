// zan-sign: picks the command by the number of arguments and then by its word, and returns its code.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "diag.h"
#include "platform/sys.h"

static const char USAGE[] =
    "usage: zan-sign keygen <secret-key-file> | public <secret-key-file> |\n"
    "                sign <secret-key-file> <manifest> <signed-manifest> | verify <public-hex> <file>\n"
    "       zan-sign --help | --version\n";

// Writes text, asked for, to standard output. EXIT_OK, or EXIT_FAIL after the diagnostic when it did
// not get there.
static int print_asked(const char* text) {
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        diag("zan-sign: standard output: cannot write\n");
        return EXIT_FAIL;
    }
    return EXIT_OK;
}

int main(int argc, char** argv) {
    sys_stdio_binary();   // every line ends in a bare line feed, on Windows too
    // Command words are compared exactly, case included.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return print_asked(USAGE);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return print_asked("zan-sign " ZAN_VERSION "\n");
    if (argc == 3 && std::strcmp(argv[1], "keygen") == 0) return cmd_keygen(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "public") == 0) return cmd_public(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "sign") == 0) return cmd_sign(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "verify") == 0) return cmd_verify(argv[2], argv[3]);
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}
