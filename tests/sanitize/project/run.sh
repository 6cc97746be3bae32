#!/bin/sh
# Builds the instrumented project once, or runs one of its programs.
#   run.sh build <project> <build folder> fuzz|tsan <clang++> <jobs>
#                                                               configure and build every program
#   run.sh fuzz <project> <build folder> <name> <seconds>       a bounded fuzz run
#   run.sh tsan <project> <build folder> <name> [<args>...]     one ThreadSanitizer test
set -eu
mode=$1 project=$2 out=$3
# Reports with function names and lines.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
  sym=" external_symbolizer_path=$symbolizer"
else
  sym=""
fi
case "$mode" in
  build)
    kind=$4 cxx=$5 jobs=$6
    # A folder configured with another compiler or layout is made anew.
    if [ -f "$out/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$out/CMakeCache.txt"; then
      rm -rf "$out"
    fi
    cmake -S "$project" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${cxx%++*}${cxx##*++}" \
      -DVELTRIN_SANITIZER="$kind" >/dev/null
    exec cmake --build "$out" --target sanitize_programs --parallel "$jobs"
    ;;
  fuzz)
    name=$4 seconds=$5
    corpus="$out/corpus_$name"
    mkdir -p "$corpus"
    seeds="$project/corpus/$name"
    [ -d "$seeds" ] || seeds=""
    # New inputs go to the first folder (in the build tree); the seed corpus
    # in the source tree is only read. A fixed seed and run count keep the
    # run repeatable, the time bound keeps it short on a slow machine.
    exec "$out/fuzz_$name" -seed=1 -runs=40000 -max_len=8192 -rss_limit_mb=2048 -max_total_time="$seconds" -print_final_stats=1 \
      "$corpus" $seeds
    ;;
  tsan)
    # Extra arguments go to the program (a GoogleTest filter, for example).
    # The suppressions name functions: without a symbolizer none would match.
    if [ -z "$symbolizer" ]; then
      echo "run.sh: llvm-symbolizer is missing (scripts/setup installs llvm-16)" >&2
      exit 2
    fi
    name=$4
    shift 4
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$project/tsan_suppressions.txt$sym" \
      exec "$out/tsan_$name" "$@"
    ;;
  *)
    echo "usage: run.sh build|fuzz|tsan <project> <build folder> ..." >&2
    exit 2
    ;;
esac
