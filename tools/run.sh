#!/usr/bin/env bash
# make run: orvdrv and LMCore in the foreground until Ctrl-C, then everything given back.
#   tools/run.sh BUILD-FOLDER            on a demonstration network of its own
#   IFACE=eth0 tools/run.sh BUILD-FOLDER  on a real interface
# Needs root. LM_ROOT (exported by make) holds the database, the registry file and the
# driver's socket.
#
# The demonstration network: a veth pair, lmdemo0 here and lmdemo1 in the network namespace
# lumora-client (a LAN client), with addresses of the documentation ranges 198.51.100.0/24
# and 2001:db8:51::/64, which nothing else on a machine uses. orvdrv binds lmdemo0 (its
# address moves to orvdrv's TAP device) and LMCore filters it.
set -euo pipefail

BUILD=${1:?usage: tools/run.sh BUILD-FOLDER}
IFACE=${IFACE:-}
: "${LM_ROOT:?LM_ROOT must be set}"
export LM_ROOT

# LM_DEMO_NS names the client's namespace instead (tests run the script beside each other).
NS=${LM_DEMO_NS:-lumora-client}
NEAR=lmdemo0
FAR=lmdemo1
NEAR4=198.51.100.1
FAR4=198.51.100.2
NEAR6=2001:db8:51::1
FAR6=2001:db8:51::2

ORVDRV="$BUILD/driver/orvdrv"
LMCORE="$BUILD/service/LMCore/LMCore"
SOCKET="$LM_ROOT/run/orvdrv.sock"

say() { printf '%s\n' "$*" >&2; }
die() { say "make run: $*"; exit 1; }

[ "$(id -u)" = 0 ] || die "needs root (sudo make run)"
[ -x "$ORVDRV" ] && [ -x "$LMCORE" ] || die "$ORVDRV or $LMCORE is missing"
command -v ip >/dev/null || die "ip (iproute2) is missing"

# Background jobs get process groups of their own, so Ctrl-C reaches this script alone and
# the programs stop in order: LMCore first, then orvdrv.
set -m

ORVDRV_PID=
LMCORE_PID=
NETWORK=

remove_network() {
  ip netns del "$NS" 2>/dev/null || true
  ip link del "$NEAR" 2>/dev/null || true
}

stop_program() {  # pid name
  local pid=$1 name=$2
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    # A program that does not end within 30 s is killed.
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      say "make run: $name does not stop; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - INT TERM EXIT
  stop_program "$LMCORE_PID" LMCore
  LMCORE_PID=
  stop_program "$ORVDRV_PID" orvdrv
  ORVDRV_PID=
  if [ -n "$NETWORK" ]; then
    remove_network
    NETWORK=
    say "make run: the demonstration network is removed"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Whether a process listens on the driver's socket (a file left by a killed run does not).
serving() { ss -xlH 2>/dev/null | grep -qF " $SOCKET "; }

mkdir -p "$LM_ROOT"
serving && die "an orvdrv already serves $SOCKET"

if [ -z "$IFACE" ]; then
  # What a run that was killed left behind belongs to this script.
  remove_network
  if ip -o addr show | grep -qE "inet6? ($NEAR4|$FAR4|$NEAR6|$FAR6)/"; then
    die "198.51.100.1-2 or 2001:db8:51::1-2 is in use on this machine; not making the demonstration network"
  fi
  NETWORK=1
  ip netns add "$NS"
  ip link add "$NEAR" type veth peer name "$FAR"
  ip link set "$FAR" netns "$NS"
  ip addr add "$NEAR4/24" dev "$NEAR"
  ip addr add "$NEAR6/64" dev "$NEAR" nodad
  ip link set "$NEAR" up
  ip -n "$NS" addr add "$FAR4/24" dev "$FAR"
  ip -n "$NS" addr add "$FAR6/64" dev "$FAR" nodad
  ip -n "$NS" link set lo up
  ip -n "$NS" link set "$FAR" up
  # The client's end stands for a wire: frames no longer than the MTU, as a network card
  # receives them (orvdrv turns the same offloads off on its own end).
  ip netns exec "$NS" ethtool -K "$FAR" tso off gso off gro off tx-udp-segmentation off >/dev/null
  ip -n "$NS" route add default via "$NEAR4"
  FILTERED=$NEAR
else
  ip link show "$IFACE" >/dev/null 2>&1 || die "no interface $IFACE"
  FILTERED=$IFACE
fi

"$ORVDRV" -f "$FILTERED" &
ORVDRV_PID=$!
# orvdrv listens on its socket once the interface is bound.
for _ in $(seq 100); do
  serving && break
  kill -0 "$ORVDRV_PID" 2>/dev/null || die "orvdrv did not start"
  sleep 0.1
done
serving || die "orvdrv does not serve $SOCKET"

# The TAP device that holds the near end's address once orvdrv has moved it.
TAP=
if [ -z "$IFACE" ]; then
  for _ in $(seq 30); do
    TAP=$(ip -o -4 addr show 2>/dev/null | awk -v a="${NEAR4}/" -v n="$NEAR" '$4 ~ "^" a && $2 != n { print $2; exit }')
    [ -n "$TAP" ] && break
    sleep 0.1
  done
fi
TAP=${TAP:-"the TAP device"}

say ""
say "Lumora (LM_ROOT=$LM_ROOT): LMCore starts now; its lines below say where its ports listen."
if [ -z "$IFACE" ]; then
  say "  filtered:     $NEAR (this machine's end, $NEAR4 and $NEAR6, now on $TAP)"
  say "  LAN client:   namespace $NS, $FAR4 and $FAR6 on $FAR"
  say "Send traffic from the client, for example:"
  say "  ip netns exec $NS ping $NEAR4"
  say "  nc -l $NEAR4 5001 >/dev/null &  head -c 100M /dev/zero | ip netns exec $NS nc -N $NEAR4 5001"
else
  say "  filtered:     $IFACE (its addresses are now on $TAP)"
fi
say "Ctrl-C stops LMCore and orvdrv$([ -z "$IFACE" ] && echo " and removes the demonstration network")."
say ""

"$LMCORE" -f &
LMCORE_PID=$!

# Until Ctrl-C, or until one of the two ends on its own.
set +e
wait -n "$LMCORE_PID" "$ORVDRV_PID"
status=$?
set -e
kill -0 "$LMCORE_PID" 2>/dev/null || { say "make run: LMCore ended (exit code $status)"; LMCORE_PID=; }
kill -0 "$ORVDRV_PID" 2>/dev/null || { say "make run: orvdrv ended (exit code $status)"; ORVDRV_PID=; }
exit "$status"
