// zan-sign: picks the command by the number of arguments and then by its word, and returns its code.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "keyfile.h"
#include "platform/sys.h"

static const char USAGE[] =
    "usage: zan-sign keygen <secret-key-file> | public <secret-key-file> |\n"
    "                sign <secret-key-file> <manifest> <signed-manifest> | verify <public-hex> <file>\n";

int main(int argc, char** argv) {
    sys_stdio_binary();   // every line ends in a bare line feed, on Windows too
    // Command words are compared exactly, case included.
    if (argc == 3 && std::strcmp(argv[1], "keygen") == 0) return cmd_keygen(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "public") == 0) return cmd_public(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "sign") == 0) return cmd_sign(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "verify") == 0) return cmd_verify(argv[2], argv[3]);
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}
