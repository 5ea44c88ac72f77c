# A small network of namespaces for end-to-end tests, sourced by nat_test.sh.
#
#   inet            the internet: zan-server on 192.0.2.1 (an address of its loopback), and one
#                   routed /30 link to each NAT router (198.51.100.4*i+1 on its side)
#   nat<i>          a home router: WAN 198.51.100.4*i+2, LAN 10.<i>.0.1/24 on a bridge; MASQUERADE
#                   on the WAN, and nothing unsolicited comes in from the WAN
#   <host>          a game's machine on a router's LAN, 10.<i>.0.<10+k>
#
# Every namespace name starts with "zan<pid>-" so that runs side by side never meet, and lab_cleanup
# (installed as an EXIT trap by lab_init) ends what the run started, by pid, and removes every
# namespace it made. Only addresses inside these namespaces are ever used.

LAB_PREFIX="zan$$-"
LAB_NS=()          # namespaces made, in order
LAB_PIDS=()        # processes started, ended at cleanup
LAB_FDS=()         # write ends of the fifos that feed their standard input
LAB_DIR=""         # scratch folder for logs and fifos
LAB_SERVER_ADDR=192.0.2.1
LAB_SERVER_PORT=7100
LAB_SKIP=77        # the exit code CTest reads as "skipped"

lab_log() { printf '%s\n' "$*" >&2; }
lab_fail() { lab_log "FAIL: $*"; exit 1; }
lab_skip() { lab_log "SKIP: $*"; exit "$LAB_SKIP"; }

lab_ns() { printf '%s%s' "$LAB_PREFIX" "$1"; }
# lab_in NAME CMD...: runs CMD in the lab's namespace NAME.
lab_in() { local ns; ns=$(lab_ns "$1"); shift; ip netns exec "$ns" "$@"; }

# Checks what the lab needs and skips (exit 77) with the reason when the machine cannot give it.
lab_require() {
    [ "$(id -u)" = 0 ] || lab_skip "network namespaces need root (run as root, as CI does)"
    command -v ip >/dev/null || lab_skip "ip (iproute2) is not installed"
    command -v iptables >/dev/null && command -v ip6tables >/dev/null || lab_skip "iptables is not installed"
    local probe="${LAB_PREFIX}probe"
    ip netns add "$probe" 2>/dev/null || lab_skip "cannot make a network namespace (ip netns add)"
    if ! ip netns exec "$probe" iptables -t nat -A POSTROUTING -o lo -j MASQUERADE --random-fully 2>/dev/null ||
       ! ip netns exec "$probe" iptables -A INPUT -m statistic --mode random --probability 0.5 -j ACCEPT 2>/dev/null ||
       ! ip netns exec "$probe" iptables -A INPUT -m conntrack --ctstate NEW -j ACCEPT 2>/dev/null; then
        ip netns del "$probe"
        lab_skip "iptables cannot do NAT, conntrack or statistic matches in a namespace here"
    fi
    ip netns del "$probe"
}

lab_init() {
    lab_require
    LAB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zan-e2e.XXXXXX") || lab_fail "no scratch folder"
    trap lab_cleanup EXIT
    trap 'exit 1' INT TERM HUP
}

# Ends the processes the run started (by pid), then removes every namespace it made.
lab_cleanup() {
    local rc=$? pid i
    for pid in "${LAB_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for i in $(seq 1 20); do
        local alive=0
        for pid in "${LAB_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    for pid in "${LAB_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    for pid in "${LAB_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    for ((i = ${#LAB_NS[@]} - 1; i >= 0; i--)); do ip netns del "${LAB_NS[i]}" 2>/dev/null; done
    if [ $rc != 0 ] && [ -n "$LAB_DIR" ] && [ -d "$LAB_DIR" ]; then
        local f
        for f in "$LAB_DIR"/*.out "$LAB_DIR"/*.err; do
            [ -s "$f" ] && { lab_log "--- ${f##*/}"; head -c 4000 "$f" >&2; }
        done
    fi
    [ -n "$LAB_DIR" ] && rm -rf "$LAB_DIR"
    exit $rc
}

lab_make_ns() {
    local ns; ns=$(lab_ns "$1")
    ip netns add "$ns" || lab_fail "ip netns add $ns"
    LAB_NS+=("$ns")
    lab_in "$1" ip link set lo up
}

# The internet, with the server's address on its loopback.
lab_internet() {
    lab_make_ns inet
    lab_in inet ip addr add "$LAB_SERVER_ADDR/32" dev lo
    lab_in inet sysctl -qw net.ipv4.ip_forward=1
}

lab_wan_addr() { printf '198.51.100.%d' $((4 * $1 + 2)); }

# lab_router I MODE [J]: router nat<I> on the internet, or with J behind router nat<J> as its
# carrier (a carrier-grade NAT: then its WAN is 100.64.<J>.<10+I> on nat<J>'s LAN, see lab_carrier).
# MODE "keep" (MASQUERADE, which keeps a source port while it is free) or "random" (MASQUERADE
# --random-fully: a new port for every destination, a symmetric NAT).
lab_router() {
    local i=$1 mode=$2 up=${3:-} r="nat$1" masq=(-j MASQUERADE)
    [ "$mode" = random ] && masq+=(--random-fully)
    lab_make_ns "$r"
    if [ -z "$up" ]; then
        ip -n "$(lab_ns "$r")" link add wan type veth peer name "n$i" netns "$(lab_ns inet)" || lab_fail "veth $r"
        lab_in inet ip addr add "198.51.100.$((4 * i + 1))/30" dev "n$i"
        lab_in inet ip link set "n$i" up
        lab_in "$r" ip addr add "$(lab_wan_addr "$i")/30" dev wan
        lab_in "$r" ip link set wan up
        lab_in "$r" ip route add default via "198.51.100.$((4 * i + 1))"
    else
        ip -n "$(lab_ns "$r")" link add wan type veth peer name "r$i" netns "$(lab_ns "nat$up")" || lab_fail "veth $r"
        lab_in "nat$up" ip link set "r$i" master lan
        lab_in "nat$up" ip link set "r$i" up
        lab_in "$r" ip addr add "100.64.$up.$((10 + i))/24" dev wan
        lab_in "$r" ip link set wan up
        lab_in "$r" ip route add default via "100.64.$up.1"
    fi
    lab_in "$r" ip link add lan type bridge
    lab_in "$r" ip addr add "10.$i.0.1/24" dev lan
    lab_in "$r" ip link set lan up
    lab_in "$r" sysctl -qw net.ipv4.ip_forward=1
    lab_in "$r" iptables -t nat -A POSTROUTING -o wan "${masq[@]}"
    # As a home router: from the WAN only what answers a flow from inside gets in. Without this, a
    # punch that arrives before the router's own game has sent one leaves a connection-tracking entry
    # behind, and the router then maps its game to another port.
    local chain
    for chain in INPUT FORWARD; do
        lab_in "$r" iptables -A "$chain" -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
        lab_in "$r" iptables -A "$chain" -i wan -j DROP
    done
}

# IPv6 beside IPv4, without NAT, as many homes have it: lab_internet6 gives the internet the
# server's address 2001:db8::1; lab_router6 I gives router I a WAN 2001:db8:0:<I>::2/64 and routes
# its LAN 2001:db8:<I>::/64, with a stateful firewall: from the WAN only what answers a flow from
# inside gets through (and the neighbour discovery that IPv6 needs). Hosts made after lab_router6
# get 2001:db8:<I>::<10+K>. Addresses skip duplicate detection, so that they work at once.
LAB_SERVER_ADDR6=2001:db8::1

lab_internet6() {
    lab_in inet ip -6 addr add "$LAB_SERVER_ADDR6/128" dev lo
    lab_in inet sysctl -qw net.ipv6.conf.all.forwarding=1
}

lab_router6() {
    local i=$1 r="nat$1" chain
    lab_in inet ip -6 addr add "2001:db8:0:$i::1/64" dev "n$i" nodad
    lab_in inet ip -6 route add "2001:db8:$i::/64" via "2001:db8:0:$i::2"
    lab_in "$r" ip -6 addr add "2001:db8:0:$i::2/64" dev wan nodad
    lab_in "$r" ip -6 route add default via "2001:db8:0:$i::1"
    lab_in "$r" ip -6 addr add "2001:db8:$i::1/64" dev lan nodad
    lab_in "$r" sysctl -qw net.ipv6.conf.all.forwarding=1
    lab_in "$r" ip6tables -A INPUT -i wan -p ipv6-icmp -j ACCEPT
    for chain in INPUT FORWARD; do
        lab_in "$r" ip6tables -A "$chain" -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
        lab_in "$r" ip6tables -A "$chain" -i wan -j DROP
    done
}
lab_host_addr6() { printf '2001:db8:%d::%d' "$1" $((10 + $2)); }

# lab_carrier J: router nat<J> also serves the shared address space 100.64.<J>.0/24 on its LAN, for
# home routers behind it (lab_router I MODE J).
lab_carrier() { lab_in "nat$1" ip addr add "100.64.$1.1/24" dev lan; }

# lab_host NAME I K: a game's machine NAME on router nat<I>'s LAN, address 10.<I>.0.<10+K>.
lab_host() {
    local h=$1 i=$2 k=$3
    lab_make_ns "$h"
    ip -n "$(lab_ns "$h")" link add eth0 type veth peer name "h$k" netns "$(lab_ns "nat$i")" ||
        lab_fail "veth $h"
    lab_in "nat$i" ip link set "h$k" master lan
    lab_in "nat$i" ip link set "h$k" up
    lab_in "$h" ip addr add "10.$i.0.$((10 + k))/24" dev eth0
    lab_in "$h" ip link set eth0 up
    lab_in "$h" ip route add default via "10.$i.0.1"
    if lab_in "nat$i" ip -6 addr show dev lan | grep -q "2001:db8:$i::1/64"; then
        lab_in "$h" ip -6 addr add "$(lab_host_addr6 "$i" "$k")/64" dev eth0 nodad
        lab_in "$h" ip -6 route add default via "2001:db8:$i::1"
    fi
}
lab_host_addr() { printf '10.%d.0.%d' "$1" $((10 + $2)); }

# lab_block_between I J: the internet drops every packet between routers I and J (the server still
# reaches both).
lab_block_between() {
    lab_in inet iptables -A FORWARD -i "n$1" -o "n$2" -j DROP
    lab_in inet iptables -A FORWARD -i "n$2" -o "n$1" -j DROP
}

# lab_unblock_between I J: lifts lab_block_between.
lab_unblock_between() {
    lab_in inet iptables -D FORWARD -i "n$1" -o "n$2" -j DROP
    lab_in inet iptables -D FORWARD -i "n$2" -o "n$1" -j DROP
}

# lab_loss I P: router I drops each packet that crosses its WAN, either way, with probability P.
lab_loss() {
    lab_in "nat$1" iptables -I FORWARD 1 -o wan -m statistic --mode random --probability "$2" -j DROP
    lab_in "nat$1" iptables -I FORWARD 1 -i wan -m statistic --mode random --probability "$2" -j DROP
}

# lab_start NAME NS LOG CMD...: starts CMD in namespace NS in the background, its standard input
# from the fifo $LAB_DIR/NAME.in (held open by the descriptor in LAB_FD_<NAME>), standard output to
# $LAB_DIR/NAME.out, standard error to LOG. Sets LAB_PID_<NAME>.
lab_start() {
    local name=$1 ns=$2 err=$3; shift 3
    local fifo="$LAB_DIR/$name.in" fd
    mkfifo "$fifo" || lab_fail "mkfifo"
    # The child closes the write ends of the other fifos, so that each program sees the end of its
    # input exactly when the test closes its own.
    (
        for fd in "${LAB_FDS[@]}"; do eval "exec $fd>&-"; done
        exec ip netns exec "$(lab_ns "$ns")" "$@" <"$fifo" >"$LAB_DIR/$name.out" 2>"$err"
    ) &
    local pid=$!
    LAB_PIDS+=("$pid")
    exec {fd}>"$fifo"
    LAB_FDS+=("$fd")
    printf -v "LAB_PID_$name" '%s' "$pid"
    printf -v "LAB_FD_$name" '%s' "$fd"
}

# lab_server SERVER_EXE [OPTIONS...]: zan-server in the internet, verbose, its log in server.err;
# returns once its banner is out. It listens on LAB_LISTEN (the IPv4 address by default) and asks
# every request to prove its address (--cookies always), as the shipped service files do.
lab_server() {
    local exe=$1; shift
    lab_start server inet "$LAB_DIR/server.err" "$exe" --listen "${LAB_LISTEN:-$LAB_SERVER_ADDR:$LAB_SERVER_PORT}" \
        --verbose --cookies always "$@"
    lab_wait_line server '^zan-server' 5 >/dev/null || lab_fail "zan-server did not start"
}

# lab_wait_line NAME REGEX SECONDS: waits (bounded) for a line of NAME's standard output that
# matches REGEX and prints it; fails (status 1) after SECONDS.
lab_wait_line() {
    local name=$1 re=$2 out="$LAB_DIR/$1.out" i line
    local steps=$(( $3 * 20 ))
    for ((i = 0; i < steps; i++)); do
        line=$(grep -m1 -E -- "$re" "$out" 2>/dev/null) && { printf '%s\n' "$line"; return 0; }
        sleep 0.05
    done
    return 1
}

# lab_wait_log FILE REGEX SECONDS: the same for any file (the server's log).
lab_wait_log() {
    local i line steps=$(( $3 * 20 ))
    for ((i = 0; i < steps; i++)); do
        line=$(grep -m1 -E -- "$2" "$1" 2>/dev/null) && { printf '%s\n' "$line"; return 0; }
        sleep 0.05
    done
    return 1
}

# lab_wait_exit PID SECONDS: waits (bounded) for a process the run started; sets LAB_RC to its exit
# code, or to "running" if it did not end in time. (Not in a subshell: only this shell can wait.)
lab_wait_exit() {
    local pid=$1 i steps=$(( $2 * 20 ))
    LAB_RC=running
    for ((i = 0; i < steps; i++)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            LAB_RC=$?
            return 0
        fi
        sleep 0.05
    done
}

# lab_udp_port HOST: the local UDP port of the one socket bound in HOST's namespace.
lab_udp_port() {
    lab_in "$1" ss -Hnau | awk '{ n = split($4, a, ":"); print a[n]; exit }'
}

lab_now_ms() { local t; t=$(date +%s%N); printf '%d' $(( t / 1000000 )); }
