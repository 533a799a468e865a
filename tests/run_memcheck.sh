#!/bin/sh
# Runs every test of a build under valgrind memcheck and fails on a failed
# test or on any memory error or leak valgrind finds in a test program.
#
#   tests/run_memcheck.sh [BUILD_DIR] [ctest options ...]
#
# BUILD_DIR defaults to build/default (cmake --workflow --preset default
# first). Programs the tests start (the emulator, pendle, ...) run as they
# are. The soak tests run 2000 requests per link unless FEI4_SOAK_REQUESTS
# says otherwise. Valgrind's report of each test is in
# BUILD_DIR/Testing/Temporary/MemoryChecker.<test number>.log.
set -u
build=${1:-build/default}
[ $# -gt 0 ] && shift
log="$build/memcheck.log"
export FEI4_SOAK_REQUESTS="${FEI4_SOAK_REQUESTS:-2000}"
ctest --test-dir "$build" -T memcheck -j"${MEMCHECK_JOBS:-2}" --timeout 900 \
  --overwrite MemoryCheckCommandOptions="--leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --num-callers=40" \
  "$@" >"$log" 2>&1
status=$?
sed -n '/tests passed/,$p' "$log"
# After "Memory checking results:" ctest lists one line per kind of defect.
defects=$(sed -n '/^Memory checking results:/,$p' "$log" | grep -c ' - [0-9]')
if [ "$status" -ne 0 ] || [ "$defects" -ne 0 ]; then
  echo "memcheck: failed (ctest status $status, $defects kinds of defect); see $log"
  exit 1
fi
echo "memcheck: clean"
