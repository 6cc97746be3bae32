#!/bin/sh
# Builds the sanitized project and runs it.
#   run.sh fuzz <source root> <build folder> <target>   a short fuzz run
#   run.sh tsan <source root> <build folder>            the race test
set -eu
mode=$1 root=$2 out=$3
case "$mode" in
  fuzz)
    target=$4
    cxx=$(command -v clang++-16 || command -v c++)
    cmake -S "$root/tests/sanitize/project" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
    cmake --build "$out" --target "fuzz_$target"
    corpus="$out/corpus_$target"
    mkdir -p "$corpus"
    # New inputs go to the first folder (in the build tree); the seed corpus
    # in the source tree is only read. A fixed seed and run count keep the
    # run short and repeatable.
    exec "$out/fuzz_$target" -seed=1 -runs=40000 -max_len=8192 -max_total_time=120 -print_final_stats=1 \
      "$corpus" "$root/tests/sanitize/project/corpus/$target"
    ;;
  tsan)
    cmake -S "$root/tests/sanitize/project" -B "$out" -G Ninja -DVELTRIN_TSAN=ON >/dev/null
    cmake --build "$out" --target exchange_capture_race
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" exec "$out/exchange_capture_race"
    ;;
  *)
    echo "usage: run.sh fuzz|tsan <source root> <build folder> [target]" >&2
    exit 2
    ;;
esac
