// libFuzzer target: the datagram fuzzer's inputs (datagram_driver.h) played on the server's indexed
// tables and on the linear reference side by side. Any reply, relayed datagram, random draw, table
// byte or counter in which the two differ is a finding, as is every fault that fuzz_datagram finds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "datagram_driver.h"
#include "report.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_report_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without the limits per source, as the protocol has it, then under tight ones.
    std::string fault = run_twin_input(data, size);
    if (fault.empty()) fault = run_twin_input(data, size, true);
    if (!fault.empty()) fuzz_fail(fault.c_str());
    return 0;
}
