#!/bin/sh
# Two private networks, each behind its own masquerading NAT, joined by a "public" network that
# holds the broker (P is the name prefix, see below):
#
#   P-host 198.51.100.2 -- 198.51.100.1 P-hnat 203.0.113.2 -- 203.0.113.1 P-pub
#   P-view 192.0.2.2    -- 192.0.2.1    P-vnat 203.0.113.18 -- 203.0.113.17 P-pub
#
# The host's adapter is qbh-in, the viewer's qbv-in. The host's NAT has a second public address,
# 203.0.113.3, for the host's address 198.51.100.3 (see move-host). Addresses are from
# documentation ranges; no namespace has a route to this machine's own networks.
#
# usage: nat_namespaces.sh up | up-symmetric | move-host | down  [prefix]
# The prefix (default "qbt") names the namespaces, so that test runs in parallel each have their
# own; a test passes "qbt<its process id>". Must run as root. "down" removes everything of the
# prefix by name (also after a crash), and the namespaces of "qbt<pid>" prefixes whose process has
# gone; "up" runs "down" first.
# "up-symmetric" makes both NATs pick a random outside port for every new flow, so that the port
# a STUN server saw is not the one a peer would have to reach: no hole can be punched.
# "move-host" replaces the host's address 198.51.100.2 with 198.51.100.3 mid-session: its flows
# leave the host's NAT from 203.0.113.3 from then on, and what arrives for the old address is lost.
set -e
P=${2:-qbt}
case "$P" in *[!a-z0-9]* | "") echo "invalid prefix" >&2; exit 2 ;; esac
NAMESPACES="$P-host $P-hnat $P-pub $P-vnat $P-view"

down() {
    for ns in $NAMESPACES; do
        ip netns del "$ns" 2>/dev/null || true
    done
    # Left behind by a test process that has gone.
    for ns in $(ip netns list 2>/dev/null | sed -n 's/^\(qbt[0-9][0-9]*-[a-z]*\).*/\1/p'); do
        pid=${ns%%-*}
        pid=${pid#qbt}
        [ -d "/proc/$pid" ] || ip netns del "$ns" 2>/dev/null || true
    done
}

link() {  # link <ns-a> <if-a> <address-a/len> <ns-b> <if-b> <address-b/len>
    ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
    ip -n "$1" addr add "$3" dev "$2"
    ip -n "$4" addr add "$6" dev "$5"
    ip -n "$1" link set "$2" up
    ip -n "$4" link set "$5" up
}

# A masquerading NAT that, like a home router, drops what arrives from outside unasked. The drop
# also keeps an unasked packet from leaving a connection-tracking entry behind, which would make
# the NAT pick another port for the inside's own packets to that sender.
nat() {  # nat <ns> <outside-if> [random] [<inside address> <its own outside address>]
    ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$1" nft -f - <<RULES
table ip qbt-nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        ${4:+ip saddr $4 oifname "$2" snat to $5}
        oifname "$2" masquerade $3
    }
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "$2" ct state new drop
    }
    chain forward {
        type filter hook forward priority filter; policy accept;
        iifname "$2" ct state new drop
    }
}
RULES
}

up() {  # up [random]
    down
    for ns in $NAMESPACES; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
    done
    link $P-host qbh-in 198.51.100.2/24 $P-hnat qbh-lan 198.51.100.1/24
    link $P-hnat qbh-wan 203.0.113.2/28 $P-pub qbp-h 203.0.113.1/28
    link $P-view qbv-in 192.0.2.2/24 $P-vnat qbv-lan 192.0.2.1/24
    link $P-vnat qbv-wan 203.0.113.18/28 $P-pub qbp-v 203.0.113.17/28
    ip -n $P-host route add default via 198.51.100.1
    ip -n $P-view route add default via 192.0.2.1
    ip -n $P-hnat route add default via 203.0.113.1
    ip -n $P-vnat route add default via 203.0.113.17
    ip -n $P-hnat addr add 203.0.113.3/28 dev qbh-wan
    ip netns exec $P-pub sysctl -qw net.ipv4.ip_forward=1
    nat $P-hnat qbh-wan "$1" 198.51.100.3 203.0.113.3
    nat $P-vnat qbv-wan "$1"
}

move_host() {
    ip -n $P-host addr del 198.51.100.2/24 dev qbh-in
    ip -n $P-host addr add 198.51.100.3/24 dev qbh-in
    ip -n $P-host route replace default via 198.51.100.1
}

case "$1" in
    up) up ;;
    up-symmetric) up random ;;
    move-host) move_host ;;
    down) down ;;
    *) echo "usage: $0 up|up-symmetric|move-host|down [prefix]" >&2; exit 2 ;;
esac
