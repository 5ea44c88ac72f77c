// The signer's platform layer as a map of files, for driving its commands without a disk.
#include "fake_sign_sys.h"

#include <cerrno>
#include <cstring>
#include <vector>

FakeSignSys fake_sign;

namespace {

int sLastError = 0;

// An open file: its name, the bytes read so far or written so far.
struct Open {
    std::string name;
    std::string bytes;
    size_t at = 0;
    bool writing = false;
};
std::vector<Open> sOpen;

bool fails(FakeSignCall call) {
    if (fake_sign.fail_at != call) return false;
    sLastError = fake_sign.fail_errno;
    return true;
}

SysFile open_one(Open o) {
    sOpen.push_back(std::move(o));
    return SysFile(sOpen.size() - 1);
}

}   // namespace

void fake_sign_reset() {
    fake_sign = FakeSignSys{};
    sOpen.clear();
    sLastError = 0;
}

#ifdef _WIN32
void sys_stdio_binary() {}
#endif

int sys_random(uint8_t* out, size_t n) {
    if (fake_sign.random_fails) return -1;
    const bool zeros = fake_sign.random_zeros > 0;
    if (zeros) fake_sign.random_zeros--;
    for (size_t i = 0; i < n; i++) out[i] = zeros ? 0 : uint8_t(i);
    return 0;
}

int sys_unix_seconds(uint64_t* seconds) {
    if (fake_sign.clock_fails) return -1;
    *seconds = fake_sign.now;
    return 0;
}

int sys_create_new(const char* path, const uint8_t* data, size_t n, int* err) {
    if (fake_sign.files.count(path) || fails(FakeSignCall::create_new)) {
        *err = fake_sign.files.count(path) ? EEXIST : sLastError;
        return SYS_CREATE_FAILED;
    }
    fake_sign.files[path] = "";
    if (fails(FakeSignCall::create_new_write)) {
        *err = sLastError;
        return SYS_WRITE_FAILED;
    }
    fake_sign.files[path].assign(reinterpret_cast<const char*>(data), n);
    return 0;
}

int sys_same_file(const char* a, const char* b) { return fake_sign.files.count(a) && std::strcmp(a, b) == 0; }

int sys_open_read(const char* path, SysFile* f, int* err) {
    if (fails(FakeSignCall::open_read)) {
        *err = sLastError;
        return -1;
    }
    const auto it = fake_sign.files.find(path);
    if (it == fake_sign.files.end()) {
        *err = ENOENT;
        return -1;
    }
    *f = open_one({path, it->second, 0, false});
    return 0;
}

long sys_read(SysFile f, uint8_t* p, size_t n, int* err) {
    if (fails(FakeSignCall::read)) {
        *err = sLastError;
        return -1;
    }
    Open& o = sOpen.at(size_t(f));
    const size_t k = std::min(n, o.bytes.size() - o.at);
    std::memcpy(p, o.bytes.data() + o.at, k);
    o.at += k;
    return long(k);
}

int sys_others_can_read(SysFile f) { return fake_sign.shared.count(sOpen.at(size_t(f)).name) ? 1 : 0; }

void sys_close(SysFile) {}

int sys_output_target(const char* path, char* target, SysOld* old) {
    std::strncpy(target, path, SYS_NAME_CAP - 1);
    target[SYS_NAME_CAP - 1] = 0;
    *old = SysOld{0600, 0, 0};
    return fake_sign.files.count(path) ? SYS_OUT_FILE : SYS_OUT_NEW;
}

int sys_create_temp(const char* name, SysFile* f) {
    if (fails(FakeSignCall::create_temp)) return -1;
    if (fake_sign.files.count(name)) return SYS_TAKEN;
    fake_sign.files[name] = "";
    *f = open_one({name, "", 0, true});
    return 0;
}

int sys_open_existing(const char*, SysOutput, SysFile*) {
    sLastError = EACCES;
    return -1;
}

int sys_write(SysFile f, const uint8_t* p, size_t n) {
    if (fails(FakeSignCall::write)) return -1;
    Open& o = sOpen.at(size_t(f));
    o.bytes.append(reinterpret_cast<const char*>(p), n);
    fake_sign.files[o.name] = o.bytes;
    return 0;
}

void sys_keep_mode(SysFile, const char*, const SysOld*) {}

int sys_finish(SysFile, int) { return fails(FakeSignCall::finish) ? -1 : 0; }

int sys_move_over(const char* temp, const char* target) {
    if (fails(FakeSignCall::move_over)) return -1;
    fake_sign.files[target] = fake_sign.files[temp];
    fake_sign.files.erase(temp);
    return 0;
}

void sys_remove(const char* name) {
    fake_sign.removed.insert(name);
    fake_sign.files.erase(name);
}

int sys_last_error() { return sLastError; }

const int SYS_ERR_EXISTS = EEXIST, SYS_ERR_NAME_TOO_LONG = ENAMETOOLONG;

const char* sys_error_text(int err) { return std::strerror(err); }

unsigned long sys_process_id() { return 7; }
