#!/bin/sh
# The network search's private networks (P is the name prefix, see below). The searching side,
# P-srch, reaches every other namespace through its own adapter; nothing has a route anywhere
# else:
#
#   P-srch qs1 10.77.1.1/30 -- qh1 10.77.1.2/30 P-h1
#   P-srch qs2 10.77.2.1/30 -- qh2 10.77.2.2/30 P-h2
#   P-srch qs3 10.77.3.1/30 -- qh3 10.77.3.2/30 P-h3
#   P-srch qs4 10.77.4.1/28 -- qv4 10.77.4.2/28 P-void
#   P-srch qs5 10.77.5.1/24 -- qv5 10.77.5.2/24 P-void
#   P-srch qs6 10.77.6.1/24 -- bridge in P-lan -- qb6 10.77.6.11/24 P-h1, .12 P-h2, .13 P-h3
#
# P-void drops every packet it receives, so that its address never answers; the other addresses
# of its networks belong to nobody (their ARP requests go unanswered). Its counter "syn" counts the
# connection attempts that reached it ("nft list counter ip qbs syn" in P-void).
#
# usage: search_namespaces.sh up | down  [prefix]
# The prefix (default "qbs") names the namespaces, so that test runs in parallel each have their
# own; a test passes "qbs<its process id>". Must run as root. "down" removes everything of the
# prefix by name, and the namespaces of "qbs<pid>" prefixes whose process has gone; "up" runs
# "down" first.
set -e
P=${2:-qbs}
case "$P" in *[!a-z0-9]* | "") echo "invalid prefix" >&2; exit 2 ;; esac
NAMESPACES="$P-srch $P-h1 $P-h2 $P-h3 $P-void $P-lan"

down() {
    for ns in $NAMESPACES; do
        ip netns del "$ns" 2>/dev/null || true
    done
    for ns in $(ip netns list 2>/dev/null | sed -n 's/^\(qbs[0-9][0-9]*-[a-z0-9]*\).*/\1/p'); do
        pid=${ns%%-*}
        pid=${pid#qbs}
        [ -d "/proc/$pid" ] || ip netns del "$ns" 2>/dev/null || true
    done
}

link() {  # link <ns-a> <if-a> <address-a/len> <ns-b> <if-b> [<address-b/len>]
    ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
    ip -n "$1" addr add "$3" dev "$2"
    [ -z "$6" ] || ip -n "$4" addr add "$6" dev "$5"
    ip -n "$1" link set "$2" up
    ip -n "$4" link set "$5" up
}

up() {
    down
    for ns in $NAMESPACES; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
    done
    for i in 1 2 3; do
        link $P-srch qs$i 10.77.$i.1/30 $P-h$i qh$i 10.77.$i.2/30
    done
    link $P-srch qs4 10.77.4.1/28 $P-void qv4 10.77.4.2/28
    link $P-srch qs5 10.77.5.1/24 $P-void qv5 10.77.5.2/24
    ip -n $P-lan link add br0 type bridge
    ip -n $P-lan link set br0 up
    link $P-srch qs6 10.77.6.1/24 $P-lan ql0
    ip -n $P-lan link set ql0 master br0
    for i in 1 2 3; do
        link $P-h$i qb6 10.77.6.1$i/24 $P-lan ql$i
        ip -n $P-lan link set ql$i master br0
    done
    ip netns exec $P-void nft -f - <<RULES
table ip qbs {
    counter syn { }
    chain input {
        type filter hook input priority filter; policy drop;
        tcp flags & (syn | ack) == syn counter name syn
    }
}
RULES
}

case "$1" in
    up) up ;;
    down) down ;;
    *) echo "usage: $0 up|down [prefix]" >&2; exit 2 ;;
esac
