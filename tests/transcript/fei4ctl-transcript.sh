#!/bin/sh
# Writes fei4ctl's text and JSON output over the board emulator, for one
# command after the other, to standard output: the record a change to the
# session layer is compared with (diff two runs). The ports the emulator
# takes and the scratch folder are replaced by fixed words so that two runs
# can be compared.
#
#   tests/transcript/fei4ctl-transcript.sh BIN_DIR > transcript.txt
set -u
bin=$(cd "${1:?usage: fei4ctl-transcript.sh BIN_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fei4ctl-transcript.XXXXXX")
ready="$work/ready"
"$bin/board-emulator" --address 127.0.0.1 --tcp-port 0 --udp-port 0 -q --ready-file "$ready" \
  >"$work/emulator.log" 2>&1 &
emulator=$!
finish() {
  kill "$emulator" 2>/dev/null
  wait "$emulator" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
tries=0
while [ ! -s "$ready" ] && [ $tries -lt 100 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
[ -s "$ready" ] || { echo "the emulator did not start" >&2; exit 1; }
tcp=$(sed -n 's/^tcp_port=//p' "$ready")
udp=$(sed -n 's/^udp_port=//p' "$ready")

run() {
  echo "### fei4ctl $*"
  (cd "$work" && timeout 120 "$bin/fei4ctl" --board 127.0.0.1 --tcp-port "$tcp" --udp-port "$udp" "$@") \
    >"$work/out" 2>"$work/err"
  echo "exit $?"
  echo "--- stdout"
  sed -e "s/\b$tcp\b/TCP_PORT/g" -e "s/\b$udp\b/UDP_PORT/g" "$work/out"
  echo "--- stderr"
  sed -e "s/\b$tcp\b/TCP_PORT/g" -e "s/\b$udp\b/UDP_PORT/g" "$work/err"
}

printf 'Trig_Count 1\nPlsrDAC 300\n' >"$work/chip.cfg"
printf 'Trig_Count 1\nNoSuchField 3\n' >"$work/bad.cfg"
for json in "" --json; do
  run $json bringup
  run $json --link register bringup
  run $json dump 0
  run $json --link register dump 0
  run $json read 0 Vthin_AltFine 20 Trig_Count
  run $json write 0 Vthin_AltFine=150 29=0x2007
  run $json read 0 Vthin_AltFine 29
  run $json load 0 chip.cfg
  run $json load 0 bad.cfg
  run $json save 0 saved.cfg
  run $json send 0 pulse=10
  run $json send 0 ecr
  run $json --link register send 0 cal
  run $json status
  run $json --link register status
  run $json pixels mask 0 cols:1-2
  run $json pixels save 0 saved.pixels
  run $json pixels load 0 saved.pixels
  run $json --link register pixels mask 0 all
  run $json write 0 Trig_Count=1
  run $json trigger 0 --count 2
  run $json inject 0 digital --count 2
  run $json inject 0 analog --pulser-dac 400 --count 1
  run $json inject 0 analog --pulser-dac 5000
  run $json inject 0 analog --charge 21000 --count 1
  run $json read 0 NoSuchField
  run $json read 7 Trig_Count
  run $json write 0 Trig_Count=99
  run $json send 0 pulse=64
  run $json --udp-port 1 --timeout 100 --retries 0 --link register status
done
run scan digital --region 1:2,1:8 --mask-steps 2 --injections 3 -o digital.h5 --no-plot
run scan nosuch
echo "### saved.cfg"
cat "$work/saved.cfg"
