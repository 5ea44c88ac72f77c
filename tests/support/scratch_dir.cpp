/*
 * mkdtemp fills in the X's inside name itself, so path_ is set only on success and otherwise stays
 * empty, which makes the destructor do nothing.
 */
#include "scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

ScratchDir::ScratchDir(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(name.data())) path_ = name;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}
