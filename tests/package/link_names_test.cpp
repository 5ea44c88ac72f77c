// The names that the installed static libraries of the protocol, of Ed25519 and of the client kit put
// into a game's link.
// A large engine links many libraries into one program, so each global symbol of these archives must
// be qualified by zan:: or be one of the few C-style prefixed names of their public headers; an
// unqualified C++ name such as parse_request or ed_M could meet another library's own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

// The demangled names of the global symbols that an archive defines, read from nm's output.
std::vector<std::string> defined_globals(const std::string& archive) {
    const RunResult r = run_tool({ZAN_NM, "--extern-only", "--defined-only", "--demangle", archive});
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // "<address> <type letter> <name>"; member headers ("field.cpp.o:") and blank lines have no such form.
        const size_t type_at = line.find(' ');
        if (type_at == std::string::npos || type_at + 3 > line.size() || line[type_at + 2] != ' ') continue;
        names.push_back(line.substr(type_at + 3));
    }
    return names;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Whether a game may meet this name in its link: within zan::, the public headers' prefixed names,
// and what the compiler and its sanitizers name themselves (reserved names and the standard library's).
bool qualified_or_public(const std::string& name) {
    for (const char* ok :
         {"zan::", "zan_", "ed25519_public_key(", "ed25519_sign(", "ed25519_verify(", "ed_sha512", "std::", "__"})
        if (starts_with(name, ok)) return true;
    return false;
}

struct ArchiveCase {
    const char* what;
    const char* archive;
    const char* sure_to_be_there;   // shows that the listing was read at all
};

const ArchiveCase kArchives[] = {
    {"protocol", ZAN_PROTOCOL_ARCHIVE, "zan::protocol::parse_request("},
    {"ed25519", ZAN_ED25519_ARCHIVE, "zan::ed25519::ed_M("},
    {"ed25519's public functions", ZAN_ED25519_ARCHIVE, "ed25519_verify("},
    {"client kit", ZAN_CLIENT_ARCHIVE, "zan::client::session_init("},
    {"client kit's C interface", ZAN_CLIENT_ARCHIVE, "zan_create"},
};

TEST(LinkNames, SharedLibrariesExportOnlyQualifiedOrPrefixedNames) {
    for (const ArchiveCase& c : kArchives) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> names = defined_globals(c.archive);
        bool found = false;
        for (const std::string& name : names) {
            EXPECT_TRUE(qualified_or_public(name)) << "unqualified global name: " << name;
            if (starts_with(name, c.sure_to_be_there)) found = true;
        }
        EXPECT_TRUE(found) << c.sure_to_be_there << " not among the " << names.size() << " names of " << c.archive;
    }
}

}   // namespace
