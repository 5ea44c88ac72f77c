// The signer's Windows platform layer on its own: the key file created new, byte for byte, with an
// access list for its owner alone; file identity; the replacement of an output file; names in UTF-8
// whatever their script; the system's texts for its error codes. Runs in the Windows build (under
// Wine when cross-built).
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files.h"
#include "platform/sys.h"

namespace {

namespace fs = std::filesystem;

bool under_wine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A fresh folder under the user's temporary folder per test, removed with its contents.
class WinFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char base[MAX_PATH + 1];
        ASSERT_NE(0u, GetTempPathA(sizeof base, base));
        for (unsigned i = 0; i < 1000 && dir_.empty(); i++) {
            std::string d =
                std::string(base) + "zan-sign-win-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i);
            if (CreateDirectoryA(d.c_str(), nullptr)) dir_ = d;
        }
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "\\" + name; }
    void put(const std::string& name, const std::string& data) const {
        std::ofstream(path(name), std::ios::binary) << data;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        return out;
    }
    std::string dir_;
};

const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";

TEST_F(WinFiles, KeyFileIsWrittenByteForByteAndNeverOverwritten) {
    int err = 0;
    ASSERT_EQ(0, sys_create_new(path("key").c_str(), bytes(kKey), kKey.size(), &err));
    EXPECT_EQ(kKey, slurp(path("key")));   // 65 bytes: no carriage return before the line feed

    const std::string other = "ff\n";
    err = 0;
    EXPECT_EQ(SYS_CREATE_FAILED, sys_create_new(path("key").c_str(), bytes(other), other.size(), &err));
    EXPECT_EQ(ERROR_FILE_EXISTS, err);
    EXPECT_EQ(kKey, slurp(path("key")));

    err = 0;
    EXPECT_EQ(SYS_CREATE_FAILED, sys_create_new(path("absent\\key").c_str(), bytes(kKey), kKey.size(), &err));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, err);
}

// The key file's access list as the system reports it: owned by this user, and no entry that lets
// anybody else in. A plain create would take the folder's entries (under Wine: Everyone may read).
TEST_F(WinFiles, KeyFileBelongsToItsOwnerAlone) {
    int err = 0;
    ASSERT_EQ(0, sys_create_new(path("key").c_str(), bytes(kKey), kKey.size(), &err));

    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) uint8_t user_buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD len = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user_buf, sizeof user_buf, &len));
    CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER*>(user_buf)->User.Sid;
    alignas(8) uint8_t system_buf[SECURITY_MAX_SID_SIZE];
    DWORD system_len = sizeof system_buf;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system_buf, &system_len));

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(DWORD(ERROR_SUCCESS), GetNamedSecurityInfoA(path("key").c_str(), SE_FILE_OBJECT,
                                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                          &owner, nullptr, &dacl, nullptr, &sd));
    ASSERT_NE(nullptr, dacl) << "a missing access list lets everybody in";
    EXPECT_TRUE(EqualSid(owner, user));
    bool user_may_read_and_write = false;
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        SCOPED_TRACE("entry " + std::to_string(i));
        ACE_HEADER* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->AceType);
        ACCESS_ALLOWED_ACE* allow = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID who = &allow->SidStart;
        // Wine lists SYSTEM on every file it reports; Windows shows the one entry that was written.
        EXPECT_TRUE(EqualSid(who, user) || (under_wine() && EqualSid(who, system_buf)));
        if (EqualSid(who, user))
            user_may_read_and_write =
                (allow->Mask & (FILE_GENERIC_READ | FILE_GENERIC_WRITE)) == (FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    }
    EXPECT_TRUE(user_may_read_and_write);
    if (!under_wine()) {   // Wine keeps no descriptor of its own; it derives one from the file's mode
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the folder's entries must not be inherited";
        EXPECT_EQ(1u, dacl->AceCount);
    }
    LocalFree(sd);
}

TEST_F(WinFiles, AKeyFileOfItsOwnerAloneHasNoOtherReader) {
    int err = 0;
    ASSERT_EQ(0, sys_create_new(path("key").c_str(), bytes(kKey), kKey.size(), &err));
    SysFile f = 0;
    ASSERT_EQ(0, sys_open_read(path("key").c_str(), &f, &err));
    EXPECT_EQ(0, sys_others_can_read(f));
    uint8_t buf[80];
    EXPECT_EQ(long(kKey.size()), sys_read(f, buf, sizeof buf, &err));
    EXPECT_EQ(0, sys_read(f, buf, sizeof buf, &err)) << "the end of the file";
    sys_close(f);
}

TEST_F(WinFiles, SameFileThroughAnySpellingOfItsPath) {
    put("f", "x");
    put("g", "x");
    EXPECT_EQ(1, sys_same_file(path("f").c_str(), path("f").c_str()));
    EXPECT_EQ(1, sys_same_file(path("f").c_str(), (dir_ + "/f").c_str()));
    EXPECT_EQ(1, sys_same_file(path("f").c_str(), (dir_ + "\\.\\f").c_str()));
    EXPECT_EQ(0, sys_same_file(path("f").c_str(), path("g").c_str()));
    EXPECT_EQ(0, sys_same_file(path("f").c_str(), path("absent").c_str()));
    EXPECT_EQ(0, sys_same_file(path("absent").c_str(), path("absent").c_str()));
    EXPECT_EQ(0, sys_same_file(path("f").c_str(), dir_.c_str()));
}

const std::string kHead = "name zan\r\nbuild 7\n", kTail = "signature 00\n";

TEST_F(WinFiles, ReplaceWritesTheNewBytesExactlyAndLeavesNoTemporaryFile) {
    int err = 0;
    put("out", "old contents\n");
    ASSERT_EQ(0, replace_file(path("out").c_str(), bytes(kHead), kHead.size(), bytes(kTail), kTail.size(), &err));
    EXPECT_EQ(kHead + kTail, slurp(path("out")));   // the CR stays a lone byte; no CR is added
    EXPECT_EQ(std::vector<std::string>{"out"}, names());

    ASSERT_EQ(0, replace_file(path("new").c_str(), bytes(kHead), kHead.size(), nullptr, 0, &err));
    EXPECT_EQ(kHead, slurp(path("new")));
    EXPECT_EQ(2u, names().size());
}

TEST_F(WinFiles, FailedReplaceKeepsTheOldFileAndRemovesTheNewOne) {
    int err = 0;
    put("out", "old contents\n");
    // Another program holds the file open without letting it be deleted or renamed over.
    HANDLE held = CreateFileA(path("out").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    EXPECT_EQ(-1, replace_file(path("out").c_str(), bytes(kHead), kHead.size(), bytes(kTail), kTail.size(), &err));
    CloseHandle(held);
    EXPECT_TRUE(err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) << err;   // the reason the message gives
    EXPECT_EQ("old contents\n", slurp(path("out")));
    EXPECT_EQ(std::vector<std::string>{"out"}, names());

    CreateDirectoryA(path("folder").c_str(), nullptr);
    EXPECT_EQ(REPLACE_NOT_REGULAR, replace_file(path("folder").c_str(), bytes(kHead), kHead.size(), nullptr, 0, &err));
    EXPECT_TRUE(fs::is_directory(path("folder")));
    EXPECT_TRUE(fs::is_empty(path("folder")));
    EXPECT_EQ(-1, replace_file(path("absent\\out").c_str(), bytes(kHead), kHead.size(), nullptr, 0, &err));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, err);
}

// The entries of the access list of the file at path: who, and what they may do.
std::vector<std::pair<std::string, DWORD>> access_list(const std::string& path) {
    std::vector<std::pair<std::string, DWORD>> out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        ACCESS_ALLOWED_ACE* allow = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID who = &allow->SidStart;
        std::string sid(reinterpret_cast<const char*>(who), GetLengthSid(who));
        out.emplace_back(sid, allow->Mask);
    }
    LocalFree(sd);
    return out;
}

TEST_F(WinFiles, ReplaceKeepsTheOldFilesAccessList) {
    // A file that its owner alone may read, as keygen makes one; a plain create in the folder would let
    // more users in.
    int err = 0;
    ASSERT_EQ(0, sys_create_new(path("out").c_str(), bytes(kKey), kKey.size(), &err));
    put("plain", "x\n");
    const auto before = access_list(path("out"));
    ASSERT_FALSE(before.empty());
    ASSERT_NE(before, access_list(path("plain"))) << "the test needs a list that differs from a plain create's";
    ASSERT_EQ(0, replace_file(path("out").c_str(), bytes(kHead), kHead.size(), bytes(kTail), kTail.size(), &err));
    EXPECT_EQ(kHead + kTail, slurp(path("out")));
    EXPECT_EQ(before, access_list(path("out")));
}

TEST_F(WinFiles, DeviceIsWrittenDirectly) {
    int err = 0;
    EXPECT_EQ(0, replace_file("NUL", bytes(kHead), kHead.size(), bytes(kTail), kTail.size(), &err));
}

// The UTF-16 of a UTF-8 text, as the system's wide calls take it.
std::wstring wide(const std::string& utf8) {
    std::wstring out(utf8.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), int(out.size()));
    out.resize(n > 0 ? size_t(n - 1) : 0);
    return out;
}

// Every call takes its names in UTF-8, whatever the script and whatever the ANSI code page can hold:
// the files on disk have the very names given (read back through the system's wide calls).
TEST_F(WinFiles, NamesInAnyScriptAreTheFilesOwn) {
    const std::string key = "cl\xc3\xa9-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xe9\x8d\xb5";   // clé-ключ-鍵
    const std::string out = "\xd0\xbf\xd0\xbe\xd0\xb4-\xe7\xad\xbe\xe5\x90\x8d";          // под-签名
    int err = 0;
    ASSERT_EQ(0, sys_create_new(path(key).c_str(), bytes(kKey), kKey.size(), &err)) << err;
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(wide(path(key)).c_str())) << "made under its own name";
    EXPECT_EQ(SYS_CREATE_FAILED, sys_create_new(path(key).c_str(), bytes(kKey), kKey.size(), &err));
    EXPECT_EQ(ERROR_FILE_EXISTS, err);

    SysFile f = 0;
    ASSERT_EQ(0, sys_open_read(path(key).c_str(), &f, &err)) << err;
    uint8_t buf[80];
    EXPECT_EQ(long(kKey.size()), sys_read(f, buf, sizeof buf, &err));
    sys_close(f);
    EXPECT_EQ(1, sys_same_file(path(key).c_str(), (dir_ + "/" + key).c_str()));

    ASSERT_EQ(0, replace_file(path(out).c_str(), bytes(kHead), kHead.size(), bytes(kTail), kTail.size(), &err)) << err;
    ASSERT_EQ(0, replace_file(path(out).c_str(), bytes(kHead), kHead.size(), nullptr, 0, &err)) << err;
    HANDLE h = CreateFileW(wide(path(out)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << "replaced under its own name";
    char got[64];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, got, sizeof got, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(kHead, std::string(got, n));
    EXPECT_EQ(2u, names().size()) << "no file under another spelling, no temporary file";

    // A name that is no UTF-8 opens nothing.
    EXPECT_EQ(-1, sys_open_read(path("\xff\xfe").c_str(), &f, &err));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, err);
}

// A diagnostic's reason: the system's own text for the code, on one line, then its number; the number
// alone where the system has no text for it.
TEST(WinErrorText, TheSystemsTextWithItsNumber) {
    const struct {
        DWORD code;
        const char* crt;   // what the C runtime's strerror says for the nearest errno value
    } codes[] = {{ERROR_FILE_NOT_FOUND, "No such file or directory"},
                 {ERROR_PATH_NOT_FOUND, "No such file or directory"},
                 {ERROR_ACCESS_DENIED, "Permission denied"},
                 {ERROR_DISK_FULL, "No space left on device"}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        const std::string text = sys_error_text(int(c.code));
        const std::string number = " (Windows error " + std::to_string(c.code) + ")";
        ASSERT_GT(text.size(), number.size()) << text;
        EXPECT_EQ(number, text.substr(text.size() - number.size())) << text;
        const std::string words = text.substr(0, text.size() - number.size());
        EXPECT_NE(c.crt, words);
        EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << text;   // one line
        EXPECT_NE(' ', words[0]);
        EXPECT_NE('.', words.back()) << text;
        EXPECT_NE(' ', words.back()) << text;
    }
    EXPECT_EQ("Windows error 99999", std::string(sys_error_text(99999)));   // a number without text
}

}   // namespace
