#!/bin/sh
# The main job, with no readout board: starts the board emulator on ports 24
# (TCP) and 4660 (UDP) of 127.0.0.1 and brings chip 0 up through it, first
# with the two start programs (tollan, then merrow), then with the operator
# tool fei4ctl (bringup, then a dump of chip 0 with every named field), and,
# where fei4ctl has them, a digital and a threshold scan of chip 0 and a
# two-second source run with self-trigger (emulator with a particle
# source). Exits 0 when all went well.
#
# Usage: emulator/demo.sh [--namespace] [--keep] [build-folder]
#   build-folder  where the programs are (default build/main; built with
#                 the main preset first when they are missing)
#   --namespace   use a private network namespace even when running as root
#   --keep        keep the folder of logs (the programs' full output and the
#                 emulator's packet dumps, under $TMPDIR or /tmp) after a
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
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
build=${1:-$root/build/main}
bin=$build/bin

if [ "$inside" = no ]; then
  if [ ! -x "$bin/board-emulator" ] || [ ! -x "$bin/tollan" ] || [ ! -x "$bin/merrow" ] || [ ! -x "$bin/fei4ctl" ]; then
    echo "demo: programs missing in $bin: building them with the main preset"
    (cd "$root" && cmake --workflow --preset main >/dev/null)
    build=$root/build/main
    bin=$build/bin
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

# Starts the emulator with the given options, its output in the log file
# named first, and waits (bounded) until it is ready.
start_emulator() {
  log=$1; shift
  rm -f "$work/ready"
  "$bin/board-emulator" "$@" --ready-file "$work/ready" >"$work/$log" 2>&1 &
  emulator_pid=$!
  tries=0
  while [ ! -f "$work/ready" ]; do
    if ! kill -0 "$emulator_pid" 2>/dev/null || [ $tries -ge 100 ]; then
      echo "demo: the emulator did not start:"; cat "$work/$log"; exit 1
    fi
    tries=$((tries + 1)); sleep 0.1
  done
}

echo "demo: starting the board emulator with the layout of config/system.cfg"
start_emulator emulator.log --verbose --verbose --layout "$root/config/system.cfg"
sed -n 's/^board-emulator: listening/demo: emulator listening/p' "$work/emulator.log"

# Runs a program with its whole output in the logs folder; on failure shows
# its last lines and marks the run failed.
run_logged() {
  log=$1; shift
  code=0
  timeout 300 "$@" >"$work/$log.log" 2>&1 || code=$?
  [ $code = 0 ] && return 0
  echo "$log: FAILED with exit status $code; its last lines (all of them in $work/$log.log):"
  tail -n 20 "$work/$log.log"
  status=1
  return 1
}

echo
echo "=== the start programs ==="
for program in tollan merrow; do
  if run_logged "$program" "$bin/$program"; then
    echo "$program: exit status 0 ($(wc -l <"$work/$program.log") lines of trace in the logs)"
  fi
done
# merrow's read-back arrives on the command link as one command packet:
# address = the chip register, payload = channel, register, value high
# byte, low byte; its last dump row holds register and value.
value=$(sed -n 's/^\[0002\] 0x....\(....\)$/\1/p' "$work/merrow.log" 2>/dev/null | tail -n 1)
if [ -n "$value" ]; then
  echo "merrow: register 32 of chip 0 read back as 0x$value"
else
  echo "merrow: no register read-back in its output"; status=1
fi

fei4ctl=$bin/fei4ctl
echo
echo "=== fei4ctl bringup ==="
run_logged fei4ctl-bringup "$fei4ctl" bringup && cat "$work/fei4ctl-bringup.log"
echo
echo "=== fei4ctl dump 0 (register, value, named fields) ==="
run_logged fei4ctl-dump "$fei4ctl" dump 0 && cat "$work/fei4ctl-dump.log"

# The scans write their result files and pictures beside the programs'
# build, where they stay after the run (the next run replaces them, hence
# --overwrite). The digital scan covers the whole
# chip; the threshold scan eight columns (2,688 pixels) around the
# emulator's thresholds, so that the demo stays short.
if "$fei4ctl" --help 2>/dev/null | grep -q '^ *scan '; then
  results=$build/demo-results
  mkdir -p "$results"
  for scan in "digital" "threshold --region 1:8,1:336 --pulser-start 30 --pulser-stop 80"; do
    name=${scan%% *}
    echo
    echo "=== fei4ctl scan $scan ==="
    # shellcheck disable=SC2086 # the scan's options are split on purpose
    if run_logged "fei4ctl-scan-$name" "$fei4ctl" scan $scan --chip 0 --overwrite --output "$results/$name.h5"; then
      grep -v '^progress' "$work/fei4ctl-scan-$name.log"
    fi
  done
fi

kill -TERM "$emulator_pid"
wait "$emulator_pid" || status=1
emulator_pid=

echo
echo "demo: the emulator logged $(wc -l <"$work/emulator.log") lines of commands and packet bytes"

# A short source run: the emulator again, now with particles crossing the
# chip, which triggers itself from its HitOr bus; the run file and its
# pictures stay with the scans' results.
if "$fei4ctl" --help 2>/dev/null | grep -q '^ *run '; then
  echo
  echo "=== fei4ctl run --trigger self --duration 2 (emulator with a particle source) ==="
  start_emulator emulator-source.log --layout "$root/config/system.cfg" --source-rate 2000
  runs=$build/demo-results/runs
  mkdir -p "$runs"
  if run_logged fei4ctl-run-bringup "$fei4ctl" bringup &&
    run_logged fei4ctl-run-mask "$fei4ctl" pixels mask 0 all &&
    run_logged fei4ctl-run "$fei4ctl" run --trigger self --duration 2 --output "$runs"; then
    cat "$work/fei4ctl-run.log"
    tail -n 1 "$runs/runs.log"
    file=$(sed -n 's/^file //p' "$work/fei4ctl-run.log")
    if [ -x /usr/bin/python3 ] && [ -n "$file" ]; then
      run_logged fei4runplot /usr/bin/python3 "$root/run/fei4runplot.py" "$file" --out "$runs/pictures" &&
        echo "pictures: $(wc -l <"$work/fei4runplot.log") in $runs/pictures"
    fi
  fi
  kill -TERM "$emulator_pid"
  wait "$emulator_pid" || status=1
  emulator_pid=
fi
if [ $status = 0 ]; then
  echo "demo: done, no board needed (the packet dumps and full traces: emulator/demo.sh --keep)"
fi
exit $status
