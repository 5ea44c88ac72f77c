#!/bin/bash
# The end-to-end runs that take too long for CI, each through tests/e2e/nat_test.sh with its network
# of namespaces (root and iptables, as the NAT tests need):
#
#   bench/nat_long.sh BUILD_DIR
#
#   restored a minute  the route between the routers blocked for 60 s, then restored: the pair that
#                      met on the relay moves back to a direct path
#   loss 10% and 30%   the estimates of loss each way, on the same network as in CI
#
# Each prints its "result:" line; the exit code is the first failure's (77 when skipped).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
SERVER=$BUILD/zan-server
CLIENT=$BUILD/zan-client
[ -x "$SERVER" ] && [ -x "$CLIENT" ] || { echo "nat_long.sh: build zan-server and zan-client in $BUILD first" >&2; exit 2; }
rc=0
LAB_BLOCK_SECONDS=60 bash "$HERE/../tests/e2e/nat_test.sh" restored "$SERVER" "$CLIENT" || rc=${rc/#0/$?}
for c in loss10 loss30; do
    bash "$HERE/../tests/e2e/nat_test.sh" "$c" "$SERVER" "$CLIENT" || rc=${rc/#0/$?}
done
exit "$rc"
