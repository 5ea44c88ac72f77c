// libFuzzer target: the datagram fuzzer's inputs (datagram_driver.h) played on the server's indexed
// tables and on the linear reference side by side. Any reply, relayed datagram, random draw, table
// byte or counter in which the two differ is a finding, as is every fault that fuzz_datagram finds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "datagram_driver.h"
#include "report.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_report_init(argc, argv);
    fuzz_report_datagrams_at_exit(datagrams_played);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without the limits per source, as the protocol has it: as the only instance (0/1) for half the
    // choices of the input's last byte, else as an instance of a fleet that the byte picks. Then
    // under tight limits, as the only instance. (A fleet changes room codes and failed joins only,
    // so one play of each input as the byte's fleet covers what a third play would.)
    static const uint32_t kFleets[8] = {1, 1, 1, 1, 2, 3, 8, 1024};
    const uint8_t last = size > 0 ? data[size - 1] : 0;
    const uint32_t n = kFleets[last & 7];
    std::string fault = run_fleet_input(data, size, uint32_t(last >> 3) % n, n);
    if (fault.empty()) fault = run_twin_input(data, size, true);
    if (!fault.empty()) fuzz_fail(fault.c_str());
    return 0;
}
