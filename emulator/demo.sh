#!/bin/sh
# Brings one FE-I4B chip up through both controllers with no board: starts
# the board emulator on ports 24 (TCP) and 4660 (UDP) of 127.0.0.1, runs
# tollan and then merrow against it, shows what the board received and the
# register read back, stops the emulator and exits 0 when all went well.
#
# Usage: emulator/demo.sh [--namespace] [--keep] [build-folder]
#   build-folder  where the programs are (default build/default; built with
#                 the default preset first when they are missing)
#   --namespace   use a private network namespace even when running as root
#   --keep        keep the folder of logs (under $TMPDIR or /tmp) after a
#                 run that went well; after a failure it is always kept
#
# tollan and merrow reach the board at fixed ports below 1024. As root the
# emulator binds them on this machine's loopback; otherwise (or with
# --namespace) everything runs inside a private network namespace
# (unshare -rn) holding only its own loopback interface.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

force_namespace=no
inside=no
keep=no
while [ $# -gt 0 ]; do
  case "$1" in
    --namespace) force_namespace=yes; shift ;;
    --inside-namespace) inside=yes; shift ;;
    --keep) keep=yes; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
build=${1:-$root/build/default}
bin=$build/bin

if [ "$inside" = no ]; then
  if [ ! -x "$bin/board-emulator" ] || [ ! -x "$bin/tollan" ] || [ ! -x "$bin/merrow" ]; then
    echo "demo: programs missing in $bin: building with the default preset"
    (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default)
  fi
  if [ "$(id -u)" = 0 ] && [ "$force_namespace" = no ]; then
    echo "demo: running as root: the emulator binds ports 24 and 4660 on 127.0.0.1 of this machine"
  else
    echo "demo: running inside a private network namespace (unshare -rn, loopback only):"
    echo "demo: ports 24 and 4660 are bound there, not on this machine"
    if [ "$keep" = yes ]; then exec unshare -rn sh "$0" --inside-namespace --keep "$build"; fi
    exec unshare -rn sh "$0" --inside-namespace "$build"
  fi
else
  ip link set lo up
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fei4-demo.XXXXXX")
emulator_pid=
status=0
# The logs go with the run unless it failed (then they say why) or --keep
# asked for them.
cleanup() {
  code=$?
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; fi
  if [ $code != 0 ] || [ $status != 0 ]; then
    echo "demo: logs kept in $work"
  elif [ "$keep" = yes ]; then
    echo "demo: logs kept in $work (--keep)"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "demo: starting the board emulator with the layout of config/system.cfg"
"$bin/board-emulator" --verbose --layout "$root/config/system.cfg" --ready-file "$work/ready" \
  >"$work/emulator.log" 2>&1 &
emulator_pid=$!
tries=0
while [ ! -f "$work/ready" ]; do
  if ! kill -0 "$emulator_pid" 2>/dev/null || [ $tries -ge 100 ]; then
    echo "demo: the emulator did not start:"; cat "$work/emulator.log"; exit 1
  fi
  tries=$((tries + 1)); sleep 0.1
done
sed -n 's/^board-emulator: listening/demo: emulator listening/p' "$work/emulator.log"

for program in tollan merrow; do
  echo
  echo "=== $program ==="
  if timeout 60 "$bin/$program" >"$work/$program.log" 2>&1; then
    echo "$program: exit status 0, $(wc -l <"$work/$program.log") lines of output"
  else
    code=$?
    echo "$program: FAILED with exit status $code; its last lines (all of them in $work/$program.log):"
    tail -n 20 "$work/$program.log"
    status=1
  fi
done

echo
echo "=== register read back by merrow (readRegister(0, 32)) ==="
# The read-back arrives on the command link as one command packet: address =
# the chip register, payload = channel, register, value high byte, low byte.
awk '/^--- CommandSet Contents ---$/ { block = "" } { block = block $0 "\n" } END { printf "%s", block }' \
  "$work/merrow.log" | sed -n '/--- CommandSet Contents ---/,/^$/p' >"$work/readback.txt"
cat "$work/readback.txt"
value=$(sed -n 's/^\[0002\] 0x....\(....\)$/\1/p' "$work/readback.txt")
if [ -n "$value" ]; then
  echo "demo: register 32 of chip 0 read back as 0x$value"
else
  echo "demo: no register read-back in merrow's output"; status=1
fi

kill -TERM "$emulator_pid"
wait "$emulator_pid" || status=1
emulator_pid=

echo
echo "=== what the board received ==="
grep -v '^board-emulator: listening' "$work/emulator.log"

if grep -q ' R29=0x0007' "$work/emulator.log"; then
  echo "demo: chip 0 holds 7 in register 29, as merrow wrote it"
else
  echo "demo: register 29 of chip 0 does not hold 7"; status=1
fi
[ $status = 0 ] && echo "demo: done, no board needed"
exit $status
