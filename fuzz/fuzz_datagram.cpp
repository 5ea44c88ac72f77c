// libFuzzer target: sequences of datagrams from a few loopback senders, clock steps and housekeeping
// ticks, played through the server's classification and handlers against small tables. Every broken
// invariant or reply that the protocol does not allow is a finding (datagram_driver.h gives the input).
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
    // Each input twice: as the protocol has it, then under tight limits per source.
    std::string fault = run_datagram_input(data, size);
    if (fault.empty()) fault = run_datagram_input(data, size, true);
    if (!fault.empty()) fuzz_fail(fault.c_str());
    return 0;
}
