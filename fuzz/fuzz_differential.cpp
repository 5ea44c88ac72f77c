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
    // And as an instance of a fleet, which the input's last byte picks.
    static const uint32_t kFleets[4] = {2, 3, 8, 1024};
    if (fault.empty() && size > 0) {
        const uint32_t n = kFleets[data[size - 1] & 3];
        fault = run_fleet_input(data, size, uint32_t(data[size - 1] >> 2) % n, n);
    }
    if (!fault.empty()) fuzz_fail(fault.c_str());
    return 0;
}
