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
#   l3_harness.sh up TAG        creates them (removing leftovers of the same TAG)
#   l3_harness.sh down TAG      removes them (and a delay on them)
#   l3_harness.sh delay TAG MS  puts MS milliseconds each way on the cli-gw link
#   l3_harness.sh undelay TAG   puts the plain veth pair back
#   l3_harness.sh check         exit 0 when namespaces and /dev/net/tun can be used
#
# The delayed link (this kernel has no netem): the cli-gw veth pair gives way
# to two taps of the same names and addresses, tvxTAGc on a vde hub switch in
# cli and tvxTAGg on a wirefilter in gw joined to that switch. wirefilter's -d
# delays each direction by MS, so the round trip grows by twice MS. Routes of
# the namespaces over the link are carried across both swaps. The switch, the
# filter and the sleep that holds the filter's standard input open are
# stopped by the pid files in /run/tvx-TAG.
set -euo pipefail

check() {
    [ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; return 1; }
    [ -c /dev/net/tun ] || { echo "/dev/net/tun is missing" >&2; return 1; }
    command -v ip > /dev/null || { echo "ip (iproute2) is missing" >&2; return 1; }
    local probe="tvx-probe-$$"
    ip netns add "$probe" 2> /dev/null || { echo "network namespaces are not available" >&2; return 1; }
    ip netns del "$probe"
}

link_dir() { echo "/run/tvx-$1"; }

# Stops the vde processes of a delay by their pid files; their taps go with them.
stop_link() {
    local dir
    dir=$(link_dir "$1")
    [ -d "$dir" ] || return 0
    local pidfile pid
    for pidfile in "$dir"/wirefilter.pid "$dir"/feed.pid "$dir"/switch.pid; do
        [ -s "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        kill "$pid" 2> /dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2> /dev/null || break
            sleep 0.1
        done
    done
    rm -rf "$dir"
}

# The routes a namespace holds over one device, besides the device's own
# subnet, so that they survive the device being replaced.
saved_routes() {
    ip -n "$1" route show dev "$2" | grep -v "proto kernel" || true
}

restore_routes() {
    local ns=$1 dev=$2 routes=$3 route
    [ -n "$routes" ] || return 0
    while IFS= read -r route; do
        # shellcheck disable=SC2086  # a route line splits into its words
        ip -n "$ns" route replace $route dev "$dev"
    done <<< "$routes"
}

link_addresses() {
    local tag=$1
    ip -n "tvx-$tag-cli" addr add 10.201.1.2/24 dev "tvx${tag}c"
    ip -n "tvx-$tag-gw" addr add 10.201.1.1/24 dev "tvx${tag}g"
    ip -n "tvx-$tag-cli" link set "tvx${tag}c" up
    ip -n "tvx-$tag-gw" link set "tvx${tag}g" up
}

# Replaces the cli-gw link by MAKE (a function of the tag), keeping the routes.
swap_link() {
    local tag=$1 make=$2
    local cli="tvx-$tag-cli" gw="tvx-$tag-gw"
    local cli_routes gw_routes
    cli_routes=$(saved_routes "$cli" "tvx${tag}c")
    gw_routes=$(saved_routes "$gw" "tvx${tag}g")
    ip -n "$cli" link del "tvx${tag}c" 2> /dev/null || true
    ip -n "$gw" link del "tvx${tag}g" 2> /dev/null || true
    stop_link "$tag"
    "$make" "$tag"
    link_addresses "$tag"
    restore_routes "$cli" "tvx${tag}c" "$cli_routes"
    restore_routes "$gw" "tvx${tag}g" "$gw_routes"
}

veth_link() {
    local tag=$1
    ip link add "tvx${tag}c" netns "tvx-$tag-cli" type veth peer name "tvx${tag}g" netns "tvx-$tag-gw"
}

wait_for_device() {
    local ns=$1 dev=$2
    for _ in $(seq 50); do
        ip -n "$ns" link show "$dev" > /dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "$dev did not appear in $ns" >&2
    return 1
}

delayed_link() {
    local tag=$1
    local dir
    dir=$(link_dir "$tag")
    mkdir -p "$dir"
    ip netns exec "tvx-$tag-cli" vde_switch --daemon --hub --tap "tvx${tag}c" --sock "$dir/switch" \
        --pidfile "$dir/switch.pid" > "$dir/switch.log" 2>&1
    wait_for_device "tvx-$tag-cli" "tvx${tag}c"
    # wirefilter ends at the end of its standard input; dpipe in between
    # would damage packets, so a sleep feeds it nothing through a fifo.
    mkfifo "$dir/feed"
    setsid ip netns exec "tvx-$tag-gw" sleep infinity > "$dir/feed" < /dev/null 2> /dev/null &
    echo $! > "$dir/feed.pid"
    setsid ip netns exec "tvx-$tag-gw" wirefilter -v "$dir/switch:tap://tvx${tag}g" \
        -d "$DELAY_MS" < "$dir/feed" > "$dir/wirefilter.log" 2>&1 &
    echo $! > "$dir/wirefilter.pid"
    wait_for_device "tvx-$tag-gw" "tvx${tag}g"
}

delay() {
    local tag=$1 ms=$2
    [[ "$tag" =~ ^[A-Za-z0-9]{1,8}$ ]] || { echo "bad tag $tag" >&2; exit 2; }
    [[ "$ms" =~ ^[0-9]+$ ]] || { echo "bad delay $ms" >&2; exit 2; }
    ip -n "tvx-$tag-cli" link show lo > /dev/null 2>&1 || { echo "no harness $tag" >&2; exit 1; }
    command -v vde_switch > /dev/null && command -v wirefilter > /dev/null \
        || { echo "vde_switch and wirefilter (vde2) are missing" >&2; exit 1; }
    DELAY_MS=$ms swap_link "$tag" delayed_link
}

undelay() {
    local tag=$1
    [[ "$tag" =~ ^[A-Za-z0-9]{1,8}$ ]] || { echo "bad tag $tag" >&2; exit 2; }
    swap_link "$tag" veth_link
}

down() {
    local tag=$1
    stop_link "$tag"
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
    veth_link "$tag"
    ip link add "tvx${tag}h" netns "$gw" type veth peer name "tvx${tag}r" netns "$res"
    link_addresses "$tag"
    ip -n "$gw" addr add 10.201.2.1/24 dev "tvx${tag}h"
    ip -n "$res" addr add 10.201.2.2/24 dev "tvx${tag}r"
    ip -n "$gw" link set "tvx${tag}h" up
    ip -n "$res" link set "tvx${tag}r" up
    ip netns exec "$gw" sysctl -q -w net.ipv4.ip_forward=1
    ip -n "$res" route add 10.201.3.0/24 via 10.201.2.1
}

case "${1:-}" in
    up) up "$2" ;;
    down) down "$2" ;;
    delay) delay "$2" "$3" ;;
    undelay) undelay "$2" ;;
    check) check ;;
    *) echo "usage: $0 up TAG | down TAG | delay TAG MS | undelay TAG | check" >&2; exit 2 ;;
esac
