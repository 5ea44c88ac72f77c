// zan-sign: picks the command by its word and then by the number of its arguments, and returns its code.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "diag.h"
#include "platform/sys.h"

static const char USAGE[] =
    "usage: zan-sign keygen <secret-key-file> | public <secret-key-file> |\n"
    "                sign <secret-key-file> <manifest> <signed-manifest> | verify <public-hex> <file>\n"
    "       zan-sign ticket-key <ticket-key-file> |\n"
    "                ticket <ticket-key-file> <player-id> <build> <seconds>\n"
    "       zan-sign --help | --version\n";

// The commands, their arguments as the usage names them, and how many there are.
struct Command {
    const char* word;
    const char* arguments;
    int count;
};
static const Command COMMANDS[] = {
    {"keygen", "<secret-key-file>", 1},
    {"public", "<secret-key-file>", 1},
    {"sign", "<secret-key-file> <manifest> <signed-manifest>", 3},
    {"verify", "<public-hex> <file>", 2},
    {"ticket-key", "<ticket-key-file>", 1},
    {"ticket", "<ticket-key-file> <player-id> <build> <seconds>", 4},
    {"--help", "", 0},
    {"-h", "", 0},
    {"--version", "", 0},
};

// Says what is wrong with the command line, then shows the usage on standard error. EXIT_USAGE.
static int usage_error() {
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}

int main(int argc, char** argv) {
    sys_stdio_binary();   // every line ends in a bare line feed, on Windows too
    if (sys_arguments(&argc, &argv) != 0) {
        diag("the command line cannot be read as Unicode text");
        return EXIT_USAGE;
    }
    if (argc < 2) {
        diag("no command given");
        return usage_error();
    }
    // Command words are compared exactly, case included.
    const char* word = argv[1];
    const Command* cmd = nullptr;
    for (const Command& c : COMMANDS)
        if (std::strcmp(word, c.word) == 0) cmd = &c;
    if (!cmd) {
        diag("unknown command \"%s\"", word);
        return usage_error();
    }
    if (argc - 2 != cmd->count) {
        if (cmd->count == 0) {
            diag("%s takes no arguments", word);
        } else {
            diag("%s wants %d argument%s: %s", word, cmd->count, cmd->count == 1 ? "" : "s", cmd->arguments);
        }
        return usage_error();
    }
    if (word[0] == '-') {
        if (std::strcmp(word, "--version") == 0)
            return put_result("zan-sign %s\n", ZAN_VERSION) == 0 ? EXIT_OK : EXIT_FAIL;
        return put_result("%s", USAGE) == 0 ? EXIT_OK : EXIT_FAIL;
    }
    if (std::strcmp(word, "keygen") == 0) return cmd_keygen(argv[2]);
    if (std::strcmp(word, "public") == 0) return cmd_public(argv[2]);
    if (std::strcmp(word, "sign") == 0) return cmd_sign(argv[2], argv[3], argv[4]);
    if (std::strcmp(word, "ticket-key") == 0) return cmd_ticket_key(argv[2]);
    if (std::strcmp(word, "ticket") == 0) return cmd_ticket(argv[2], argv[3], argv[4], argv[5]);
    return cmd_verify(argv[2], argv[3]);
}
