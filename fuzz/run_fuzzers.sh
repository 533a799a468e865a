#!/bin/sh
# Runs libFuzzer targets for a bounded time each and fails on any finding.
#
#   fuzz/run_fuzzers.sh [--seconds N] [--out DIR] [TARGET ...]
#
# TARGET is a fuzz program (default: every build/fuzz/fuzz/fuzz_* program).
# Each target starts from its seed corpus fuzz/corpus/<name>/ (read only) and
# grows a working corpus in DIR/<name>/corpus, which later runs reuse.
# Anything the fuzzer finds (crash, leak, time-out, memory blow-up) is saved
# in DIR/<name>/findings and makes the script exit 1.
set -u
here=$(cd "$(dirname "$0")" && pwd)
seconds=60
out="$here/out"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  set -- "$here"/../build/fuzz/fuzz/fuzz_*
  [ -x "$1" ] || { echo "no fuzz targets built: run cmake --workflow --preset fuzz" >&2; exit 2; }
fi

failed=0
for target in "$@"; do
  name=$(basename "$target")
  seeds="$here/corpus/${name#fuzz_}"
  work="$out/$name"
  mkdir -p "$work/corpus" "$work/findings"
  rm -f "$work/findings"/* "$work/log"
  echo "== $name: $seconds s, seeds $seeds"
  # Fuzzer output goes to the log; the program's own stdout is closed so that
  # its trace lines do not slow the run down.
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$work/corpus" "$seeds" >"$work/log" 2>&1
  status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | awk '{s+=$1} END {print s+0}')
  corpus=$(grep -a -o 'corp: [0-9]*' "$work/log" | tail -n 1 | cut -d' ' -f2)
  coverage=$(grep -a -o 'cov: [0-9]*' "$work/log" | tail -n 1 | cut -d' ' -f2)
  findings=$(find "$work/findings" -type f | wc -l)
  echo "$name: ${execs} executions, corpus ${corpus:-0} inputs, coverage ${coverage:-0} edges," \
    "$findings findings, exit $status"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "-- $name found a fault ($work/log):"
    grep -a -E '^(==[0-9]+==ERROR|SUMMARY|property violated)' "$work/log"
    tail -n 60 "$work/log"
    ls -l "$work/findings"
  fi
done
exit $failed
