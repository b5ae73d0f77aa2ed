#!/bin/bash
# The fuzz runs of the test command: a run that fails only by LeakSanitizer's
# own tracer is run once more and judged by its second run; a leak, a crash
# or undefined behaviour fails at once. The targets here are stand-ins that
# print recorded logs of real runs (tests/data/fuzzlogs) and exit as those
# runs did.
#
# Usage: FuzzRunTest.sh <top of the source tree>
set -u
top=$(cd "$1" && pwd)
. "$top/scripts/fuzzrun.sh"
logs=$top/tests/data/fuzzlogs
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
failures=0

check() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got '$2', expected '$3'" >&2
    failures=$((failures + 1))
  fi
}

# The classification of a failed run's log alone.
verdict() {
  if fuzz_log_is_sanitizer_failure "$1"; then echo again; else echo finding; fi
}
check "tracer crash" "$(verdict "$logs/tracer.log")" again
check "leak report" "$(verdict "$logs/leak.log")" finding
check "crash with a stack" "$(verdict "$logs/crash.log")" finding
# The fatal error beside a finding is still a finding.
for extra in \
  'leak.cpp:8:3: runtime error: signed integer overflow' \
  '==1== ERROR: libFuzzer: timeout after 25 seconds' \
  '==1== ERROR: libFuzzer: out-of-memory (used: 4100Mb; exceeds: 4096Mb)' \
  '==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020' \
  '==1==ERROR: LeakSanitizer: detected memory leaks'; do
  { cat "$logs/tracer.log"; echo "$extra"; } >mixed.log
  check "tracer crash with: $extra" "$(verdict mixed.log)" finding
done

# A stand-in target: run N prints the Nth log given and exits with its code.
# Each entry is "<log>:<exit code>"; the runs are counted in a file.
mkdir -p build-fuzz/fuzz
target=build-fuzz/fuzz/fuzz_Sample
cat >"$target" <<'SCRIPT'
#!/bin/bash
n=$(( $(cat "$FAKE_COUNT" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$FAKE_COUNT"
set -- $FAKE_RUNS
entry=${!n:-}
[ -n "$entry" ] || { echo "Done 1 runs in 10 second(s)"; exit 0; }
cat "${entry%:*}"
exit "${entry##*:}"
SCRIPT
chmod +x "$target"
export FAKE_COUNT=$scratch/count

# (what the runs print, how many runs are expected, whether fuzz_one passes)
run_case() {
  local what=$1 runs=$2 expected_runs=$3 expected=$4 result
  rm -f "$FAKE_COUNT"
  export FAKE_RUNS=$runs
  if fuzz_one "$target" >out.txt 2>err.txt; then result=passes; else result=fails; fi
  check "$what: result" "$result" "$expected"
  check "$what: runs" "$(cat "$FAKE_COUNT")" "$expected_runs"
  if [ "$expected_runs" = 2 ]; then
    grep -q "running it once more" err.txt || check "$what: says it ran again" no yes
  else
    ! grep -q "once more" err.txt || check "$what: ran again" yes no
  fi
  # A failure names the folder it leaves; a pass leaves nothing behind.
  local kept
  kept=$(sed -n 's/.* are in \(.*\)$/\1/p' err.txt)
  if [ "$expected" = fails ]; then
    [ -n "$kept" ] && [ -d "$kept" ] || check "$what: folder kept" no yes
  fi
  rm -rf "$kept"
}
run_case "tracer crash, then a clean run" "$logs/tracer.log:1" 2 passes
run_case "tracer crash twice" "$logs/tracer.log:1 $logs/tracer.log:1" 2 fails
run_case "tracer crash, then a leak" "$logs/tracer.log:1 $logs/leak.log:1" 2 fails
run_case "leak" "$logs/leak.log:1" 1 fails
run_case "crash" "$logs/crash.log:1" 1 fails
run_case "clean" "" 1 passes

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all fuzz-run checks passed"
