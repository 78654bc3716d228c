#!/bin/sh
# Two private networks, each behind its own masquerading NAT, joined by a "public" network that
# holds the broker:
#
#   qbt-host 198.51.100.2 -- 198.51.100.1 qbt-hnat 203.0.113.2 -- 203.0.113.1 qbt-pub
#   qbt-view 192.0.2.2    -- 192.0.2.1    qbt-vnat 203.0.113.18 -- 203.0.113.17 qbt-pub
#
# The host's adapter is qbh-in, the viewer's qbv-in. Addresses are from documentation ranges; no
# namespace has a route to this machine's own networks.
#
# usage: nat_namespaces.sh up | up-symmetric | down
# Must run as root. "down" removes everything by name (also after a crash); "up" runs "down" first.
# "up-symmetric" makes both NATs pick a random outside port for every new flow, so that the port
# a STUN server saw is not the one a peer would have to reach: no hole can be punched.
set -e
NAMESPACES="qbt-host qbt-hnat qbt-pub qbt-vnat qbt-view"

down() {
    for ns in $NAMESPACES; do
        ip netns del "$ns" 2>/dev/null || true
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
nat() {  # nat <ns> <outside-if> [random]
    ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$1" nft -f - <<RULES
table ip qbt-nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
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
    link qbt-host qbh-in 198.51.100.2/24 qbt-hnat qbh-lan 198.51.100.1/24
    link qbt-hnat qbh-wan 203.0.113.2/28 qbt-pub qbp-h 203.0.113.1/28
    link qbt-view qbv-in 192.0.2.2/24 qbt-vnat qbv-lan 192.0.2.1/24
    link qbt-vnat qbv-wan 203.0.113.18/28 qbt-pub qbp-v 203.0.113.17/28
    ip -n qbt-host route add default via 198.51.100.1
    ip -n qbt-view route add default via 192.0.2.1
    ip -n qbt-hnat route add default via 203.0.113.1
    ip -n qbt-vnat route add default via 203.0.113.17
    ip netns exec qbt-pub sysctl -qw net.ipv4.ip_forward=1
    nat qbt-hnat qbh-wan "$1"
    nat qbt-vnat qbv-wan "$1"
}

case "$1" in
    up) up ;;
    up-symmetric) up random ;;
    down) down ;;
    *) echo "usage: $0 up|down" >&2; exit 2 ;;
esac
