#!/bin/bash
# End-to-end tests through NAT routers in network namespaces (see netlab.sh for the network):
#
#   nat_test.sh CASE ZAN_SERVER [ZAN_CLIENT]
#
# Each case builds its own network, runs the real zan-server in the internet and zan-client on the
# game machines, and removes everything at the end. Exit 0: passed; 1: failed; 77: skipped (no root,
# no namespaces or no iptables here). Each case prints one "result:" line with the path that each
# game took and the time from the second game's start to its "connected" line.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/netlab.sh"

CASE=${1:-}
SERVER=${2:-}
CLIENT=${3:-}
[ -n "$CASE" ] && [ -x "$SERVER" ] || { echo "usage: nat_test.sh CASE ZAN_SERVER [ZAN_CLIENT]" >&2; exit 2; }

# zeros N: N "\x00" escapes for printf's format.
zeros() { local i s=""; for ((i = 0; i < $1; i++)); do s+='\x00'; done; printf '%s' "$s"; }

# quick_match_format TOKEN: the printf format of a 160-byte QUICK_MATCH of build 7 with TOKEN (0..255).
quick_match_format() {
    printf 'ZQRP\\x03\\x01\\x00\\x00\\x%02x\\x00\\x00\\x00\\x07%s' "$1" "$(zeros 11)"
    printf '%s' "$(zeros 28)"                    # local endpoint (20) and room code (8)
    printf 'lab%s' "$(zeros 29)"                 # player name
    zeros 76                                     # reserved
}

# The network itself, before any game: every machine reaches the server through its router, the
# server sees the routers' WAN addresses (the NAT rewrote the sources), and a LAN address never
# reaches the internet.
case_lab() {
    lab_internet
    lab_router 1 keep
    lab_router 2 random
    lab_host a 1 1
    lab_host b 2 1
    lab_server "$SERVER" --cookies never   # the raw requests below answer no cookie
    local h
    for h in a b; do
        lab_in "$h" ping -c 1 -W 2 "$LAB_SERVER_ADDR" >/dev/null || lab_fail "$h cannot ping the server"
    done
    lab_in a ping -c 1 -W 1 "$(lab_host_addr 2 1)" >/dev/null 2>&1 && lab_fail "a reaches b's LAN address"
    lab_in a bash -c "printf '$(quick_match_format 1)' >/dev/udp/$LAB_SERVER_ADDR/$LAB_SERVER_PORT" ||
        lab_fail "a cannot send"
    lab_in b bash -c "printf '$(quick_match_format 2)' >/dev/udp/$LAB_SERVER_ADDR/$LAB_SERVER_PORT" ||
        lab_fail "b cannot send"
    local line
    line=$(lab_wait_log "$LAB_DIR/server.err" 'paired ' 5) || lab_fail "the server paired nobody"
    [[ "$line" =~ paired\ $(lab_wan_addr 1):[0-9]+\ and\ $(lab_wan_addr 2):[0-9]+\  ]] ||
        lab_fail "the server did not see the routers' addresses: $line"
    echo "result: lab: $line"
}

# --- the game cases: zan-client on the game machines ------------------------------------------------

BUILD_N=$(( $$ % 100000 + 2 ))     # not the default build: the games meet only if both pass it on

need_client() {
    [ -n "$CLIENT" ] && [ -x "$CLIENT" ] || lab_skip "zan-client is not built"
}

# client NAME HOST ARGS...: zan-client on machine HOST against the lab's server (at SERVER_AT).
SERVER_AT="$LAB_SERVER_ADDR:$LAB_SERVER_PORT"
client() {
    local name=$1 host=$2; shift 2
    lab_start "$name" "$host" "$LAB_DIR/$name.err" "$CLIENT" --server "$SERVER_AT" \
        --build "$BUILD_N" --name "$name" "$@"
}

# say NAME TEXT: one line on NAME's standard input, which it sends to its partner.
say() { local v="LAB_FD_$1"; printf '%s\n' "$2" >&"${!v}"; }
# hang_up NAME: the end of NAME's standard input.
hang_up() { local v="LAB_FD_$1"; eval "exec ${!v}>&-"; }
pid_of() { local v="LAB_PID_$1"; printf '%s' "${!v}"; }

# pair_by_room A HOST_A B HOST_B OPTIONS...: A opens a room, B joins it with the code in small
# letters; pair_by_quick the same with two quick matches. Both set T0 (ms) to B's start.
pair_by_room() {
    local a=$1 ha=$2 b=$3 hb=$4; shift 4
    client "$a" "$ha" "$@" open
    local line
    line=$(lab_wait_line "$a" '^code [A-Z2-9]{6}$' 5) || lab_fail "$a printed no room code"
    T0=$(lab_now_ms)
    client "$b" "$hb" "$@" join "$(printf '%s' "${line#code }" | tr 'A-Z' 'a-z')"
}
pair_by_quick() {
    local a=$1 ha=$2 b=$3 hb=$4; shift 4
    client "$a" "$ha" "$@" quick
    sleep 0.2
    T0=$(lab_now_ms)
    client "$b" "$hb" "$@" quick
}

# wait_connected SECONDS NAME...: waits (bounded) for each NAME's "connected" line; sets PATH_<NAME>
# to the line and MS_<NAME> to the milliseconds from T0 until it was seen.
wait_connected() {
    local steps=$(( $1 * 20 )) i n left; shift
    for ((i = 0; i < steps; i++)); do
        left=0
        for n in "$@"; do
            local v="PATH_$n"
            [ -n "${!v:-}" ] && continue
            local line
            if line=$(grep -m1 -E '^(connected (direct .+|relay))$' "$LAB_DIR/$n.out" 2>/dev/null); then
                printf -v "PATH_$n" '%s' "$line"
                printf -v "MS_$n" '%s' $(( $(lab_now_ms) - T0 ))
            else
                left=1
            fi
        done
        [ $left = 0 ] && return 0
        sleep 0.05
    done
    for n in "$@"; do
        local v="PATH_$n"
        [ -n "${!v:-}" ] || lab_fail "$n did not connect within the wait"
    done
}

# expect_path NAME WANTED: NAME's "connected" line is exactly WANTED.
expect_path() {
    local v="PATH_$1"
    [ "${!v}" = "$2" ] || lab_fail "$1: \"${!v}\", expected \"$2\""
}

# exchange A B: a line each way arrives as "recv TEXT" on the other side.
exchange() {
    say "$1" "hello from $1"
    lab_wait_line "$2" "^recv hello from $1\$" 5 >/dev/null || lab_fail "$2 did not receive $1's line"
    say "$2" "hello from $2"
    lab_wait_line "$1" "^recv hello from $2\$" 5 >/dev/null || lab_fail "$1 did not receive $2's line"
}

# finish NAME...: ends each one's input; each must leave with exit code 0.
finish() {
    local n
    for n in "$@"; do hang_up "$n"; done
    for n in "$@"; do
        lab_wait_exit "$(pid_of "$n")" 5
        [ "$LAB_RC" = 0 ] || lab_fail "$n ended with $LAB_RC after the end of its input, expected 0"
    done
}

# relayed_bytes: "A / B" from the server's line for the pair's end, once both games have left.
relayed_bytes() {
    local line
    line=$(lab_wait_log "$LAB_DIR/server.err" 'pair [0-9a-f]{8} ended' 3) || { printf '?'; return; }
    line=${line#*relayed }
    printf '%s' "${line%% bytes*}"
}

report() {
    local c=$1 n v m out="result: $1:"; shift
    for n in "$@"; do
        v="PATH_$n"; m="MS_$n"
        out+=" $n ${!v} after ${!m} ms;"
    done
    printf '%s relayed %s bytes\n' "$out" "$(relayed_bytes)"
}

# two_routers MODE_1 MODE_2 [SERVER_OPTIONS...]: game a behind router 1, game b behind router 2.
two_routers() {
    lab_internet
    lab_router 1 "$1"
    lab_router 2 "$2"
    shift 2
    lab_host a 1 1
    lab_host b 2 1
    lab_server "$SERVER" "$@"
}

# Port-preserving NATs on both sides: each game reaches the other's router at the port its own game
# uses inside (MASQUERADE keeps it), and that is the address each reports.
case_direct() {
    need_client
    two_routers keep keep
    pair_by_room a a b b
    wait_connected 10 a b
    expect_path a "connected direct $(lab_wan_addr 2):$(lab_udp_port b)"
    expect_path b "connected direct $(lab_wan_addr 1):$(lab_udp_port a)"
    exchange a b
    finish a b
    report direct a b
}

# Two games behind one router: no hairpinning, so only the LAN addresses that each reported reach.
case_same_nat() {
    need_client
    lab_internet
    lab_router 1 keep
    lab_host a 1 1
    lab_host a2 1 2
    lab_server "$SERVER"
    pair_by_quick a a a2 a2
    wait_connected 10 a a2
    expect_path a "connected direct $(lab_host_addr 1 2):$(lab_udp_port a2)"
    expect_path a2 "connected direct $(lab_host_addr 1 1):$(lab_udp_port a)"
    exchange a a2
    finish a a2
    report same_nat a a2
}

# expect_not_before NAME MS: NAME connected no sooner than MS after T0 (it tried the direct path first).
expect_not_before() {
    local v="MS_$1"
    [ "${!v}" -ge "$2" ] || lab_fail "$1 connected after ${!v} ms, before the fallback time of $2 ms"
}

# expect_relayed MIN: the server's end line shows at least MIN bytes relayed from each game (a game
# line of theirs in a DATA frame), more than the farewells that go through the relay on any path.
expect_relayed() {
    local r; r=$(relayed_bytes)
    [[ "$r" =~ ^([0-9]+)\ /\ ([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -ge "$1" ] && [ "${BASH_REMATCH[2]}" -ge "$1" ] ||
        lab_fail "the server relayed \"$r\" bytes, expected at least $1 from each game"
}

# Symmetric NATs (a new port per destination): no punch can land, the relay carries the games, after
# the default fallback time.
case_symmetric() {
    need_client
    two_routers random random
    pair_by_room a a b b
    wait_connected 15 a b
    expect_path a "connected relay"
    expect_path b "connected relay"
    expect_not_before a 3000
    expect_not_before b 3000
    exchange a b
    finish a b
    expect_relayed 13
    report symmetric a b
}

# One router keeps ports, the other is symmetric: the symmetric side's punches come from ports the
# other router has never sent to, and its own mapping towards the partner is not the one the server
# saw, so no punch lands either way: the relay carries them.
case_one_symmetric() {
    need_client
    two_routers keep random
    pair_by_quick a a b b
    wait_connected 15 a b
    expect_path a "connected relay"
    expect_path b "connected relay"
    expect_not_before a 3000
    expect_not_before b 3000
    exchange a b
    finish a b
    expect_relayed 13
    report one_symmetric a b
}

# Connected directly for longer than the server's pair time-out (the games' reminders keep the pair
# there), then the network starts to drop everything between the routers: the games move to the
# relay and go on talking.
case_midgame() {
    need_client
    two_routers keep keep --pair-timeout 7
    pair_by_room a a b b
    wait_connected 10 a b
    [[ "$PATH_a" == "connected direct "* && "$PATH_b" == "connected direct "* ]] ||
        lab_fail "not direct at first: a \"$PATH_a\", b \"$PATH_b\""
    exchange a b
    sleep 9   # past the pair time-out: only the reminders (every 5 s) keep the pair
    grep -q 'ended (idle)' "$LAB_DIR/server.err" && lab_fail "the server let the pair of two direct games expire"
    lab_block_between 1 2
    local blocked i got=0 moved
    blocked=$(lab_now_ms)
    for i in $(seq 1 20); do
        say a "after the block $i"
        if lab_wait_line b '^recv after the block [0-9]+$' 1 >/dev/null; then got=1; break; fi
    done
    [ $got = 1 ] || lab_fail "nothing from a reached b after the direct path was cut"
    moved=$(( $(lab_now_ms) - blocked ))
    say b "back from b"
    lab_wait_line a '^recv back from b$' 5 >/dev/null || lab_fail "a did not receive b's line through the relay"
    finish a b
    expect_relayed 12
    printf 'result: midgame: a %s, b %s; after the cut, a line through the relay within %s ms; relayed %s bytes\n' \
        "$PATH_a" "$PATH_b" "$moved" "$(relayed_bytes)"
}

# Two homes behind one carrier-grade NAT, every router keeping ports: each game's public address is
# the carrier's, which the carrier does not pass back inside (no hairpinning), and its LAN address is
# private to its home: no punch lands, the relay carries them.
case_cgnat() {
    need_client
    lab_internet
    lab_router 3 keep
    lab_carrier 3
    lab_router 1 keep 3
    lab_router 2 keep 3
    lab_host a 1 1
    lab_host b 2 1
    lab_server "$SERVER"
    pair_by_room a a b b --relay-after 1
    wait_connected 10 a b
    expect_path a "connected relay"
    expect_path b "connected relay"
    exchange a b
    finish a b
    expect_relayed 13
    report cgnat a b
}

# Each home behind its own carrier-grade NAT (two NATs on each side), all keeping ports: the punches
# pass both, and each game reaches the other at its carrier's address.
case_double_nat() {
    need_client
    lab_internet
    lab_router 3 keep
    lab_router 4 keep
    lab_carrier 3
    lab_carrier 4
    lab_router 1 keep 3
    lab_router 2 keep 4
    lab_host a 1 1
    lab_host b 2 1
    lab_server "$SERVER"
    pair_by_quick a a b b
    wait_connected 10 a b
    expect_path a "connected direct $(lab_wan_addr 4):$(lab_udp_port b)"
    expect_path b "connected direct $(lab_wan_addr 3):$(lab_udp_port a)"
    exchange a b
    finish a b
    report double_nat a b
}

# IPv6 without NAT behind stateful firewalls: each game's public address is its own, and the punches
# open both firewalls, so the games connect directly over IPv6.
case_ipv6() {
    need_client
    lab_internet
    lab_internet6
    lab_router 1 keep
    lab_router 2 keep
    lab_router6 1
    lab_router6 2
    lab_host a 1 1
    lab_host b 2 1
    LAB_LISTEN="[$LAB_SERVER_ADDR6]:$LAB_SERVER_PORT"
    SERVER_AT=$LAB_LISTEN
    lab_server "$SERVER"
    pair_by_room a a b b
    wait_connected 10 a b
    expect_path a "connected direct [$(lab_host_addr6 2 1)]:$(lab_udp_port b)"
    expect_path b "connected direct [$(lab_host_addr6 1 1)]:$(lab_udp_port a)"
    exchange a b
    finish a b
    report ipv6 a b
}

# A server without relay, and symmetric NATs: no path at all. Both games say so and exit 1 once the
# fallback time has passed, instead of waiting for ever.
case_no_relay() {
    need_client
    two_routers random random --no-relay
    pair_by_quick a a b b --relay-after 1
    local n
    for n in a b; do
        lab_wait_exit "$(pid_of "$n")" 8
        [ "$LAB_RC" = 1 ] || lab_fail "$n ended with $LAB_RC without a path, expected 1"
        [ -s "$LAB_DIR/$n.err" ] || lab_fail "$n did not say why it gave up"
        grep -q '^connected' "$LAB_DIR/$n.out" && lab_fail "$n claimed a path"
    done
    printf 'result: no_relay: both games gave up after %s ms without a path (--relay-after 1)\n' \
        $(( $(lab_now_ms) - T0 ))
}

# Friendly NATs, but the network between them drops everything: relay after --relay-after.
case_blocked() {
    need_client
    two_routers keep keep
    lab_block_between 1 2
    pair_by_quick a a b b --relay-after 1
    wait_connected 10 a b
    expect_path a "connected relay"
    expect_path b "connected relay"
    expect_not_before a 1000
    expect_not_before b 1000
    exchange a b
    finish a b
    expect_relayed 13
    report blocked a b
}

# A partner that dies without a word: after the silence time-out the other prints "gone", exit 3.
case_gone() {
    need_client
    two_routers keep keep
    pair_by_room a a b b --timeout 2
    wait_connected 10 a b
    exchange a b
    local killed; killed=$(lab_now_ms)
    kill -KILL "$(pid_of b)"
    wait "$(pid_of b)" 2>/dev/null   # reaped here, quietly
    lab_wait_line a '^gone$' 8 >/dev/null || lab_fail "a did not report its partner gone"
    local after=$(( $(lab_now_ms) - killed ))
    # SIGKILL sends no farewell: only the silence can tell, which takes about the time-out.
    [ "$after" -ge 1000 ] || lab_fail "a said \"gone\" $after ms after b was killed, before any time-out"
    lab_wait_exit "$(pid_of a)" 3
    [ "$LAB_RC" = 3 ] || lab_fail "a ended with $LAB_RC after \"gone\", expected 3"
    printf 'result: gone: a %s after %s ms, "gone" %s ms after b was killed (--timeout 2)\n' \
        "$PATH_a" "$MS_a" "$after"
}

# Both routers lose a fifth of the packets that cross their WAN, either way: the games still pair,
# connect and talk (a line is repeated until one gets through).
case_loss() {
    need_client
    two_routers keep keep
    lab_loss 1 0.2
    lab_loss 2 0.2
    pair_by_room a a b b
    wait_connected 20 a b
    local i got=0
    for i in $(seq 1 20); do
        say a "ping $i"
        if lab_wait_line b '^recv ping [0-9]+$' 1 >/dev/null; then got=1; break; fi
    done
    [ $got = 1 ] || lab_fail "none of 20 lines from a reached b"
    finish a b
    report loss a b
}

# last_stats NAME FIELD: the value after FIELD in NAME's last "zan-client: stats" line (--stats).
last_stats() {
    grep '^zan-client: stats ' "$LAB_DIR/$1.err" | tail -n 1 |
        awk -v f="$2" '{ for (i = 1; i < NF; i++) if ($i == f) { print $(i + 1); exit } }'
}

# burst NAME N TAG: N lines "TAG k" on NAME's standard input at once.
burst() {
    local v="LAB_FD_$1" i out=""
    for ((i = 0; i < $2; i++)); do out+="$3 $i"$'\n'; done
    printf '%s' "$out" >&"${!v}"
}

# The link's figures of zan_stats on a direct path through the routers: the frames are tagged, and
# the round trip is within a few milliseconds of ping's over the same kind of route.
case_stats() {
    need_client
    two_routers keep keep
    pair_by_room a a b b --stats
    wait_connected 10 a b
    exchange a b
    local i
    for i in $(seq 1 10); do burst a 5 "a"; burst b 5 "b"; sleep 0.3; done
    local ping_ms
    # b's router answers no ping from outside, so the reference is a's round trip through its router
    # and the internet to the server: the same kind of hops as the path between the two games.
    ping_ms=$(lab_in a ping -c 5 -i 0.2 -q "$LAB_SERVER_ADDR" | awk -F/ '/^rtt/ { printf "%d", $5 + 0.5 }')
    [ -n "$ping_ms" ] || lab_fail "a cannot ping the server"
    local n rtt samples tagged
    for n in a b; do
        tagged=$(last_stats "$n" tagged); rtt=$(last_stats "$n" rtt); samples=$(last_stats "$n" samples)
        [ "$tagged" = 1 ] || lab_fail "$n: frames not tagged between two kits of this version"
        [ "${samples:-0}" -ge 3 ] || lab_fail "$n: only ${samples:-0} round-trip samples"
        [ "$rtt" -le $(( ping_ms + 5 )) ] || lab_fail "$n: round trip $rtt ms, ping $ping_ms ms"
        [ "$(last_stats "$n" forged)" = 0 ] || lab_fail "$n: forged frames counted on a clean network"
    done
    finish a b
    printf 'result: stats: a rtt %s ms, b rtt %s ms, ping %s ms\n' \
        "$(last_stats a rtt)" "$(last_stats b rtt)" "$ping_ms"
}

# loss_at P: router 1 drops each packet with probability P either way; each side's estimate of the
# loss each way (from its own and its partner's counts) comes within 5 points of P.
loss_at() {
    local p=$1 want=$(awk -v p="$1" 'BEGIN { printf "%d", p * 1000 }')
    need_client
    two_routers keep keep
    lab_loss 1 "$p"
    pair_by_room a a b b --stats --timeout 10
    wait_connected 20 a b
    local i
    for i in $(seq 1 24); do burst a 50 "a"; burst b 50 "b"; sleep 0.5; done
    sleep 1.5   # the last reports
    local n dir est
    for n in a b; do
        for dir in in out; do
            est=$(last_stats "$n" "$dir" | tr -d '%')
            est=$(awk -v e="$est" 'BEGIN { printf "%d", e * 10 }')   # per mille
            [ $(( est - want )) -le 50 ] && [ $(( want - est )) -le 50 ] ||
                lab_fail "$n: loss $dir estimated at $est per mille, set at $want"
        done
    done
    printf 'result: loss %s: a in %s out %s, b in %s out %s\n' "$p" "$(last_stats a in)" "$(last_stats a out)" \
        "$(last_stats b in)" "$(last_stats b out)"
    finish a b
}
case_loss10() { loss_at 0.1; }
case_loss30() { loss_at 0.3; }

# The network drops traffic between the routers, so the games meet on the relay; when it is restored
# (after LAB_BLOCK_SECONDS, 15 by default; bench/e2e_long.sh runs a minute), the rounds of punches that
# the relay keeps going find the direct path and both games move back to it.
case_restored() {
    need_client
    two_routers keep keep
    lab_block_between 1 2
    pair_by_quick a a b b --relay-after 1
    wait_connected 10 a b
    expect_path a "connected relay"
    expect_path b "connected relay"
    exchange a b
    sleep "${LAB_BLOCK_SECONDS:-15}"
    lab_unblock_between 1 2
    local restored n
    restored=$(lab_now_ms)
    for n in a b; do
        lab_wait_log "$LAB_DIR/$n.err" '^zan-client: now direct to ' 10 >/dev/null ||
            lab_fail "$n did not move back to a direct path after the route was restored"
    done
    local back=$(( $(lab_now_ms) - restored ))
    exchange a b
    finish a b
    printf 'result: restored: relay, then direct again %s ms after the route came back (blocked %s s)\n' \
        "$back" "${LAB_BLOCK_SECONDS:-15}"
}

# The server is killed with kill -9 in the middle of two games, one pair on a direct path and one
# relayed, and started again on its address 1.5 s later, as a service manager restarts a crashed
# server: the direct pair never stops, the relayed pair carries lines again once both its games have
# asked the new server for it, and nobody is gone.
case_restart() {
    need_client
    two_routers keep keep
    lab_host c 1 2
    lab_host d 2 2
    pair_by_room a a b b
    wait_connected 10 a b
    [[ "$PATH_a" == "connected direct "* && "$PATH_b" == "connected direct "* ]] ||
        lab_fail "not direct: a \"$PATH_a\", b \"$PATH_b\""
    pair_by_room c c d d --force-relay
    wait_connected 10 c d
    expect_path c "connected relay"
    expect_path d "connected relay"
    exchange a b
    exchange c d
    local server_pid session
    server_pid=$(pid_of server)
    session=$(grep -E 'paired ' "$LAB_DIR/server.err" | tail -n 1 | grep -oE 'session [0-9a-f]{8}')   # c and d's
    kill -9 "$server_pid"
    lab_wait_exit "$server_pid" 3
    [ "$LAB_RC" = running ] && lab_fail "zan-server did not end on kill -9"
    sleep 1.5
    say a "while the server is down"
    lab_wait_line b '^recv while the server is down$' 3 >/dev/null || lab_fail "the direct pair stopped with the server"
    lab_start server2 inet "$LAB_DIR/server2.err" "$SERVER" --listen "$LAB_SERVER_ADDR:$LAB_SERVER_PORT" --verbose
    lab_wait_line server2 '^zan-server' 5 >/dev/null || lab_fail "zan-server did not start again"
    local restarted i got=0 back
    restarted=$(lab_now_ms)
    for i in $(seq 1 15); do
        say c "relay again $i"
        if lab_wait_line d '^recv relay again [0-9]+$' 1 >/dev/null; then got=1; break; fi
    done
    [ $got = 1 ] || lab_fail "the relayed pair carried nothing on the restarted server"
    back=$(( $(lab_now_ms) - restarted ))
    say d "back from d"
    lab_wait_line c '^recv back from d$' 5 >/dev/null || lab_fail "c did not hear d on the restarted server"
    grep -qE "resumed .*$session" "$LAB_DIR/server2.err" || lab_fail "the restarted server did not resume the pair ($session)"
    say b "still here"
    lab_wait_line a '^recv still here$' 3 >/dev/null || lab_fail "the direct pair stopped"
    local n
    for n in a b c d; do
        grep -q '^gone$' "$LAB_DIR/$n.out" && lab_fail "$n reported gone"
    done
    finish a b c d
    printf 'result: restart: a %s, b %s, c and d through the relay; a line through the restarted relay %s ms after the restart\n' \
        "$PATH_a" "$PATH_b" "$back"
}

lab_init
case "$CASE" in
    lab) case_lab ;;
    direct) case_direct ;;
    same_nat) case_same_nat ;;
    symmetric) case_symmetric ;;
    blocked) case_blocked ;;
    one_symmetric) case_one_symmetric ;;
    midgame) case_midgame ;;
    ipv6) case_ipv6 ;;
    cgnat) case_cgnat ;;
    double_nat) case_double_nat ;;
    no_relay) case_no_relay ;;
    gone) case_gone ;;
    loss) case_loss ;;
    stats) case_stats ;;
    loss10) case_loss10 ;;
    loss30) case_loss30 ;;
    restored) case_restored ;;
    restart) case_restart ;;
    *) echo "nat_test.sh: unknown case $CASE" >&2; exit 2 ;;
esac
exit 0
