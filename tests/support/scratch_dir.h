// A fresh folder for the files of one test: made when the fixture is made, removed with everything a
// test wrote into it when the fixture goes.
#pragma once

#include <string>

class ScratchDir {
public:
    // Makes /tmp/<prefix>-XXXXXX with a new name. made() tells whether that worked.
    explicit ScratchDir(const char* prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool made() const { return !path_.empty(); }
    // The folder's path ("" when it could not be made).
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
