// The man pages against the programs' own usage texts: every option of zan-server --help has its
// entry in zan-server(1) and the page describes none that the program lacks; the synopsis of
// zan-sign(1) holds exactly the command forms of zan-sign's usage text, argument names included;
// zan-client(1) has exactly the options and commands of zan-client --help.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "process.h"

namespace {

std::string read_page(const char* name) {
    std::ifstream in(std::string(ZAN_MAN_SOURCE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// roff's "\-" is a plain "-" for these comparisons.
std::string unescape(std::string s) {
    for (size_t at = s.find("\\-"); at != std::string::npos; at = s.find("\\-", at)) s.erase(at, 1);
    return s;
}

// The options that the page describes: the "-x" and "--xxx" words of each entry's heading line
// (the line after a .TP) in the OPTIONS section.
std::set<std::string> page_options(const std::string& page) {
    std::set<std::string> found;
    std::istringstream lines(page);
    bool in_options = false, heading = false;
    const std::regex word(R"((^|\s|")(--?[a-z][a-z-]*))");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) in_options = line == ".SH OPTIONS";
        if (in_options && heading) {
            const std::string plain = unescape(line);
            for (std::sregex_iterator m(plain.begin(), plain.end(), word), end; m != end; ++m) found.insert((*m)[2]);
        }
        heading = line == ".TP";
    }
    return found;
}

// The entries of the COMMANDS section: each heading line's words without their font and quotes
// (".BI join \" code\"" gives "join code").
std::set<std::string> page_commands(const std::string& page) {
    std::set<std::string> found;
    std::istringstream lines(page);
    bool in_commands = false, heading = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) in_commands = line == ".SH COMMANDS";
        if (in_commands && heading && line[0] == '.') {
            std::string words;
            for (const char ch : line.substr(line.find(' ') + 1))
                if (ch != '"') words += ch;
            std::istringstream w(words);
            std::string form;
            for (std::string one; w >> one;) form += (form.empty() ? "" : " ") + one;
            found.insert(form);
        }
        heading = line == ".TP";
    }
    return found;
}

// The command forms of the page's synopsis: ".B zan-sign keygen" then ".I secret-key-file" gives
// "keygen secret-key-file"; ".br" ends a form.
std::set<std::string> page_forms(const std::string& page) {
    std::set<std::string> forms;
    std::istringstream lines(page);
    bool in_synopsis = false;
    std::string form;
    auto end_form = [&] {
        if (!form.empty()) forms.insert(form);
        form.clear();
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) {
            end_form();
            in_synopsis = line == ".SH SYNOPSIS";
            continue;
        }
        if (!in_synopsis) continue;
        line = unescape(line);
        if (line == ".br") {
            end_form();
        } else if (line.rfind(".B zan-sign ", 0) == 0) {
            end_form();
            form = line.substr(12);
        } else if (line.rfind(".I ", 0) == 0) {
            form += " " + line.substr(3);
        }
    }
    return forms;
}

// The forms of zan-sign's usage text: its alternatives, split at "|" and at each "zan-sign", with
// the angle brackets of the argument names dropped.
std::set<std::string> usage_forms(std::string usage) {
    for (const char* cut : {"usage:", "zan-sign", "\n"}) {
        for (size_t at = usage.find(cut); at != std::string::npos; at = usage.find(cut))
            usage.replace(at, std::string(cut).size(), "|");
    }
    std::set<std::string> forms;
    std::istringstream parts(usage);
    for (std::string part; std::getline(parts, part, '|');) {
        std::istringstream words(part);
        std::string form;
        for (std::string w; words >> w;) {
            if (w.size() > 2 && w.front() == '<' && w.back() == '>') w = w.substr(1, w.size() - 2);
            form += (form.empty() ? "" : " ") + w;
        }
        if (!form.empty()) forms.insert(form);
    }
    return forms;
}

TEST(ManPages, ServerPageDescribesEveryOptionOfItsUsage) {
    const RunResult help = run_program({ZAN_SERVER_EXE, "--help"});
    ASSERT_EQ(0, help.status) << help.err;
    std::set<std::string> usage = {"--help", "-h"};   // the usage text lists every option but these
    const std::regex head(R"(^  (--[a-z][a-z-]*))");
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, head)) usage.insert(m[1]);
    }
    ASSERT_GT(usage.size(), 8U) << help.out;
    EXPECT_EQ(usage, page_options(read_page("zan-server.1")));
}

TEST(ManPages, SignPageSynopsisIsTheUsage) {
    const RunResult usage = run_program({ZAN_SIGN_EXE, "--help"});
    ASSERT_EQ(0, usage.status);
    const std::set<std::string> forms = usage_forms(usage.out);
    ASSERT_TRUE(forms.count("verify public-hex file")) << usage.out;
    EXPECT_EQ(forms, page_forms(read_page("zan-sign.1")));
}

TEST(ManPages, ClientPageHasTheOptionsAndCommandsOfItsUsage) {
    const RunResult help = run_program({ZAN_CLIENT_EXE, "--help"});
    ASSERT_EQ(0, help.status) << help.err;
    std::set<std::string> options = {"--help", "--version"}, commands;
    const std::regex option(R"(--[a-z][a-z-]*)"), command(R"(^  ([a-z]+)( [A-Z]+)? )");
    for (std::sregex_iterator m(help.out.begin(), help.out.end(), option), end; m != end; ++m) options.insert(m->str());
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, command)) continue;
        std::string form = m[1].str() + m[2].str();
        for (char& ch : form) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        commands.insert(form);
    }
    ASSERT_TRUE(commands.count("join code")) << help.out;
    const std::string page = read_page("zan-client.1");
    EXPECT_EQ(options, page_options(page));
    EXPECT_EQ(commands, page_commands(page));
}

}   // namespace
