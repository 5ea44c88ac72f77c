// libFuzzer target: the client kit's state machine under whatever the network brings, through the
// driver of client_driver.cpp (which describes the input); a failed check ends the run with its input.
#include <cstdio>
#include <cstdlib>

#include "client_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* problem = run_client_input(data, size)) {
        std::fprintf(stderr, "fuzz_client: %s\n", problem);
        std::abort();
    }
    return 0;
}
