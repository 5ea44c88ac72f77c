// The client fuzzer's seeds in the ordinary test suite: each one played through the same driver and
// checks (client_driver.cpp), so that gcc's build and the sanitizer build judge them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client_driver.h"

TEST(ClientReplay, EverySeedPassesEveryCheck) {
    const std::filesystem::path dir = std::filesystem::path(ZAN_FUZZ_CORPUS) / "fuzz_client";
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const char* problem = run_client_input(input.data(), input.size());
        EXPECT_EQ("", std::string(problem ? problem : ""));
        replayed++;
    }
    EXPECT_GE(replayed, 9);
}
