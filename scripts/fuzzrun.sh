# Runs libFuzzer targets briefly on their seed corpora; sourced by test.sh
# and by the test of this file.
#
# fuzz_one TARGET runs build-fuzz/fuzz/fuzz_<name> for ten seconds on a copy
# of fuzz/corpus/<name> (so that the run does not grow the checked-in one)
# with fuzz/dict/<name>.dict. A finding fails it and leaves its folder, with
# the input that failed, and names it.
#
# LeakSanitizer's leak check stops every thread of the program with a tracer
# of its own; now and then that tracer crashes, which ends the run as a
# failure with nothing wrong in the program (no report, no stack, and the
# empty input written as the "crash"). Such a run is run once more, and the
# second run decides.

# Whether LOG shows only the sanitizer's own failure: LeakSanitizer's fatal
# error, and nothing that the program or the fuzzer found.
fuzz_log_is_sanitizer_failure() {
  grep -q 'LeakSanitizer has encountered a fatal error' "$1" || return 1
  ! grep -q -e 'ERROR: LeakSanitizer' -e 'ERROR: AddressSanitizer' \
    -e 'ERROR: UndefinedBehaviorSanitizer' -e 'ERROR: MemorySanitizer' \
    -e 'ERROR: libFuzzer' -e 'runtime error:' -e 'SUMMARY: ' -e 'DEADLYSIGNAL' \
    -e '==ABORTING' "$1"
}

# One run of TARGET in WORK; its output goes to WORK/log.
fuzz_run() {
  local target=$1 work=$2 name=${1##*/fuzz_}
  rm -rf "$work/corpus"
  mkdir "$work/corpus"
  if [ -d "fuzz/corpus/$name" ]; then
    cp "fuzz/corpus/$name"/* "$work/corpus/"
  fi
  set -- -max_total_time=10 -rss_limit_mb=4096 -artifact_prefix="$work/"
  if [ -f "fuzz/dict/$name.dict" ]; then
    set -- "$@" -dict="fuzz/dict/$name.dict"
  fi
  TMPDIR="$work" "$target" "$@" "$work/corpus" >"$work/log" 2>&1
}

fuzz_one() {
  local target=$1 name=${1##*/fuzz_} work
  work=$(mktemp -d)
  if ! fuzz_run "$target" "$work"; then
    if ! fuzz_log_is_sanitizer_failure "$work/log"; then
      cat "$work/log" >&2
      echo "fuzz target $name failed; its input and corpus are in $work" >&2
      return 1
    fi
    echo "fuzz target $name: LeakSanitizer's own tracer failed, with no finding of the program; running it once more:" >&2
    grep -e 'Tracer caught signal' -e 'LeakSanitizer has encountered' "$work/log" >&2
    mv "$work/log" "$work/log.first"
    rm -f "$work"/crash-* "$work"/leak-*
    if ! fuzz_run "$target" "$work"; then
      cat "$work/log" >&2
      echo "fuzz target $name failed again when run a second time; its input and corpus are in $work" >&2
      return 1
    fi
    echo "fuzz target $name passed when run a second time" >&2
  fi
  tail -n 1 "$work/log"
  rm -rf "$work"
}
