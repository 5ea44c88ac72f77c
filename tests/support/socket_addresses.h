// Socket addresses for the tests of the real platform layer: numeric IPv4 and IPv6 addresses with a
// port, in the sockaddr_storage that the server's platform calls take.
#pragma once

#include <cstdint>

#include "server.h"

// A numeric IPv4 address and port (the text must parse, as the test checks).
sockaddr_storage v4(const char* text, uint16_t port = 0);

// A numeric IPv6 address and port, with a scope and flow label when given.
sockaddr_storage v6(const char* text, uint16_t port = 0, uint32_t scope = 0, uint32_t flow = 0);
