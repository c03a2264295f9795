#!/usr/bin/env bash
# The layer-3 namespace harness, shared by the end-to-end tests and the
# benchmark: three network namespaces joined by two veth pairs.
#
#   cli  10.201.1.2/24 --- 10.201.1.1/24  gw (forwards)  10.201.2.1/24 --- 10.201.2.2/24  res
#
# The tunnel network is 10.201.3.0/24 (gateway device .1, client .2); res
# routes it through gw. Namespaces are named tvx-TAG-cli, tvx-TAG-gw and
# tvx-TAG-res, veths tvxTAGc (cli), tvxTAGg/tvxTAGh (gw) and tvxTAGr (res);
# TAG is at most 8 letters and digits so that interface names fit.
#
#   l3_harness.sh up TAG      creates them (removing leftovers of the same TAG)
#   l3_harness.sh down TAG    removes them
#   l3_harness.sh check       exit 0 when namespaces and /dev/net/tun can be used
set -euo pipefail

check() {
    [ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; return 1; }
    [ -c /dev/net/tun ] || { echo "/dev/net/tun is missing" >&2; return 1; }
    command -v ip > /dev/null || { echo "ip (iproute2) is missing" >&2; return 1; }
    local probe="tvx-probe-$$"
    ip netns add "$probe" 2> /dev/null || { echo "network namespaces are not available" >&2; return 1; }
    ip netns del "$probe"
}

down() {
    local tag=$1
    for ns in cli gw res; do
        ip netns del "tvx-$tag-$ns" 2> /dev/null || true
    done
}

up() {
    local tag=$1
    [[ "$tag" =~ ^[A-Za-z0-9]{1,8}$ ]] || { echo "bad tag $tag" >&2; exit 2; }
    down "$tag"
    local cli="tvx-$tag-cli" gw="tvx-$tag-gw" res="tvx-$tag-res"
    for ns in "$cli" "$gw" "$res"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
    done
    ip link add "tvx${tag}c" netns "$cli" type veth peer name "tvx${tag}g" netns "$gw"
    ip link add "tvx${tag}h" netns "$gw" type veth peer name "tvx${tag}r" netns "$res"
    ip -n "$cli" addr add 10.201.1.2/24 dev "tvx${tag}c"
    ip -n "$gw" addr add 10.201.1.1/24 dev "tvx${tag}g"
    ip -n "$gw" addr add 10.201.2.1/24 dev "tvx${tag}h"
    ip -n "$res" addr add 10.201.2.2/24 dev "tvx${tag}r"
    ip -n "$cli" link set "tvx${tag}c" up
    ip -n "$gw" link set "tvx${tag}g" up
    ip -n "$gw" link set "tvx${tag}h" up
    ip -n "$res" link set "tvx${tag}r" up
    ip netns exec "$gw" sysctl -q -w net.ipv4.ip_forward=1
    ip -n "$res" route add 10.201.3.0/24 via 10.201.2.1
}

case "${1:-}" in
    up) up "$2" ;;
    down) down "$2" ;;
    check) check ;;
    *) echo "usage: $0 up TAG | down TAG | check" >&2; exit 2 ;;
esac
