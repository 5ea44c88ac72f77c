// The reference server library's own memcpy, memmove, memset, memcmp, bcmp and memchr: the C library's, called
// directly. The library is built without the sanitizers, but its calls of these would otherwise go
// to the fuzzer's AddressSanitizer interceptors, whose checks of the shadow of every range cost more
// than the copies themselves and judge nothing: the server under test makes the same calls,
// checked. The version script keeps these names inside the library.
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>

namespace {

struct CLibrary {
    void* (*copy)(void*, const void*, size_t);
    void* (*move)(void*, const void*, size_t);
    void* (*fill)(void*, int, size_t);
    int (*compare)(const void*, const void*, size_t);
    int (*equal)(const void*, const void*, size_t);
    void* (*find)(const void*, int, size_t);
};

// The C library's own definitions, looked up in it alone (not in the global scope, where the
// interceptors come first), at the first call.
const CLibrary& c_library() {
    static const CLibrary lib = [] {
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (libc == nullptr) std::abort();
        CLibrary l{};
        l.copy = reinterpret_cast<decltype(l.copy)>(dlsym(libc, "memcpy"));
        l.move = reinterpret_cast<decltype(l.move)>(dlsym(libc, "memmove"));
        l.fill = reinterpret_cast<decltype(l.fill)>(dlsym(libc, "memset"));
        l.compare = reinterpret_cast<decltype(l.compare)>(dlsym(libc, "memcmp"));
        l.equal = reinterpret_cast<decltype(l.equal)>(dlsym(libc, "bcmp"));
        l.find = reinterpret_cast<decltype(l.find)>(dlsym(libc, "memchr"));
        if (l.copy == nullptr || l.move == nullptr || l.fill == nullptr || l.compare == nullptr || l.equal == nullptr ||
            l.find == nullptr) {
            std::abort();
        }
        return l;
    }();
    return lib;
}

}   // namespace

extern "C" {
void* memcpy(void* dst, const void* src, size_t n) noexcept { return c_library().copy(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) noexcept { return c_library().move(dst, src, n); }
void* memset(void* dst, int c, size_t n) noexcept { return c_library().fill(dst, c, n); }
int memcmp(const void* a, const void* b, size_t n) noexcept { return c_library().compare(a, b, n); }
int bcmp(const void* a, const void* b, size_t n) noexcept { return c_library().equal(a, b, n); }
void* memchr(const void* p, int c, size_t n) noexcept { return c_library().find(p, c, n); }
}
