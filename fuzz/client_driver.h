// The client fuzzer's driver (client_driver.cpp, which describes the input): plays one input on a
// fresh session and returns nullptr when every check held after every step, else the check that failed.
#pragma once

#include <cstddef>
#include <cstdint>

const char* run_client_input(const uint8_t* data, size_t size);
