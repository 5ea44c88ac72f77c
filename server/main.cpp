// zan-server: start-up (options.cpp), the loop until a stop signal, and the stop summary.
#include "loop.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
    sys_stdio_binary();   // every line ends in a bare line feed, on Windows too
    const int status = start_up(argc, argv);
    if (status != START_SERVE) return status;
    run_loop();
    write_stop_summary();
    return EXIT_OK;
}
