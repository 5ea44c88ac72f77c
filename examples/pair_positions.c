/* pair_positions: the smallest game that uses zan. Two copies pair through zan-server, then send
 * each other their position 20 times a second for a while, printing the path they use and, once a
 * second, where the partner is.
 *
 *   pair_positions HOST:PORT open [SECONDS]        opens a room and prints its code
 *   pair_positions HOST:PORT join CODE [SECONDS]   joins it from the other copy
 *   pair_positions HOST:PORT quick [SECONDS]       or: quick match with any copy of this build
 *
 * SECONDS (default 10) is how long the two exchange positions once connected. The loop below is the
 * game's frame loop: everything the kit does happens inside zan_poll, once a frame.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zan_client.h"

#define SEND_EVERY_MS 50 /* 20 positions a second */

/* A position on the wire: a sequence number and x, y in millimetres, each 4 bytes little-endian. */
static void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
static uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Prints one line and flushes it, so that it is out at once even when the output goes to a file or
 * a pipe (where the C library would hold it back): the room code is for a friend to type now. */
static void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

static int fail(const char* what, int result) {
    fprintf(stderr, "pair_positions: %s: %s\n", what, zan_result_text(result));
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[2], "join") == 0 && argc < 4) ||
        (strcmp(argv[2], "join") != 0 && strcmp(argv[2], "open") != 0 && strcmp(argv[2], "quick") != 0)) {
        fprintf(stderr, "usage: pair_positions HOST:PORT open|quick|join CODE [SECONDS]\n");
        return 2;
    }
    const int joins = strcmp(argv[2], "join") == 0;
    const int seconds_arg = joins ? 4 : 3;
    const uint64_t play_ms = (uint64_t)(argc > seconds_arg ? atoi(argv[seconds_arg]) : 10) * 1000u;

    zan_config cfg;
    zan_config_init(&cfg);
    cfg.server = argv[1];
    cfg.player_name = "pair_positions";
    cfg.build_lo = 20; /* both copies must say the same build */
    zan_client* zan = NULL;
    int r = zan_create(&cfg, &zan);
    if (r != ZAN_OK) return fail(argv[1], r);

    uint64_t now = zan_now_ms();
    if (joins) {
        r = zan_join_room(zan, argv[3], now);
    } else if (strcmp(argv[2], "open") == 0) {
        r = zan_open_room(zan, now);
    } else {
        r = zan_quick_match(zan, now);
    }
    if (r != ZAN_OK) return fail(argv[2], r);

    static zan_event ev; /* about 1.5 KB: kept off the stack */
    int connected = 0, running = 1, status = 0;
    uint32_t seq = 0, heard = 0, last_seq = 0;
    int32_t my_x = 0, my_y = 0, their_x = 0, their_y = 0;
    uint64_t next_send = 0, next_report = 0, stop_at = 0;
    while (running) {
        zan_wait(zan, 10); /* stands in for the rest of the frame */
        now = zan_now_ms();
        zan_poll(zan, now);
        while (running && zan_next_event(zan, &ev) == 1) {
            switch (ev.type) {
            case ZAN_EVENT_WAITING:
                if (ev.room_code[0]) say("room code %s\n", ev.room_code);
                break;
            case ZAN_EVENT_MATCHED:
                say("paired with %s\n", ev.text);
                break;
            case ZAN_EVENT_CONNECTED:
                if (ev.path == ZAN_PATH_DIRECT) {
                    say("path: direct to %s\n", ev.text);
                } else {
                    say("path: through the server's relay\n");
                }
                if (!connected) {
                    connected = 1;
                    next_send = next_report = now;
                    stop_at = now + play_ms;
                }
                break;
            case ZAN_EVENT_DATAGRAM:
                if (ev.size == 12) {
                    last_seq = get32(ev.data);
                    their_x = (int32_t)get32(ev.data + 4);
                    their_y = (int32_t)get32(ev.data + 8);
                    heard++;
                }
                break;
            case ZAN_EVENT_REFUSED:
                fprintf(stderr, "pair_positions: refused: %s\n", ev.text);
                running = 0;
                status = 1;
                break;
            case ZAN_EVENT_GONE:
                say("partner gone\n");
                running = 0;
                break;
            default:
                break;
            }
        }
        if (!connected || !running) continue;
        if (now >= next_send) { /* walk in a square, 1 m a second */
            uint8_t msg[12];
            seq++;
            if (seq % 80 < 20) my_x += 50;
            else if (seq % 80 < 40) my_y += 50;
            else if (seq % 80 < 60) my_x -= 50;
            else my_y -= 50;
            put32(msg, seq);
            put32(msg + 4, (uint32_t)my_x);
            put32(msg + 8, (uint32_t)my_y);
            zan_send(zan, msg, sizeof msg, now);
            next_send += SEND_EVERY_MS;
        }
        if (now >= next_report) {
            say("partner at (%.2f, %.2f) m, update %u, %u heard\n", their_x / 1000.0, their_y / 1000.0,
                (unsigned)last_seq, (unsigned)heard);
            next_report += 1000;
        }
        if (now >= stop_at) running = 0;
    }
    say("done: %u positions sent, %u heard\n", (unsigned)seq, (unsigned)heard);
    zan_destroy(zan, zan_now_ms()); /* tells the partner and the server */
    return status;
}
