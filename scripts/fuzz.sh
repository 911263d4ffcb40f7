#!/bin/sh
# The fuzz targets of app/fuzz: the assistant's answer stream parser, the
# JSON reader, the check of the JSON writer's form (which the state snapshot
# trusts to copy stored texts) and the amount reader, each run by libFuzzer.
#
#   scripts/fuzz.sh BUILD smoke        every target for a few seconds over its
#                                      seed corpus (part of make test)
#   scripts/fuzz.sh BUILD run [SECS]   every target for SECS seconds (default
#                                      60), keeping what it finds in
#                                      BUILD/fuzz/corpus/<target> (make fuzz)
#
# The targets are built apart from the main build, into BUILD/fuzz, with
# g++ under AddressSanitizer and UndefinedBehaviorSanitizer and linked with
# libFuzzer's runtime from clang's compiler-rt. (clang 14 itself cannot build
# the engine: its concepts predate the ones libstdc++'s std::expected needs.)
# g++'s basic-block hook is renamed for app/fuzz/coverage.cpp, which turns
# it into the counters libFuzzer reads.
set -eu
build="${1:-build}"
mode="${2:-smoke}"
seconds="${3:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
out="$build/fuzz"
mkdir -p "$out/obj" "$out/artifacts"

runtime="$(clang --print-runtime-dir)/libclang_rt.fuzzer-x86_64.a"
if [ ! -f "$runtime" ]; then
    echo "libFuzzer's runtime is missing ($runtime): install libclang-rt-14-dev" >&2
    exit 1
fi
cxx="g++"
if command -v ccache >/dev/null 2>&1; then cxx="ccache g++"; fi
flags="-std=c++23 -O1 -g -I$root/app/src -fsanitize=address,undefined -fno-sanitize-recover=undefined"
instrument="-fsanitize-coverage=trace-pc,trace-cmp"

# Compiles one source of the repository into an instrumented object.
object() {
    name="$(echo "$1" | tr '/' '_' | sed 's/\.cpp$//')"
    obj="$out/obj/$name.o"
    $cxx $flags $instrument -c "$root/$1" -o "$obj.tmp"
    objcopy --redefine-sym __sanitizer_cov_trace_pc=ledora_trace_pc "$obj.tmp" "$obj"
    rm -f "$obj.tmp"
    echo "$obj"
}

# target: its sources besides app/fuzz/<target>_fuzz.cpp
sources() {
    case "$1" in
        sse) echo app/src/assistant/sse.cpp app/src/base/json.cpp app/src/base/unicode.cpp ;;
        json) echo app/src/base/json.cpp app/src/base/unicode.cpp ;;
        written) echo app/src/base/json.cpp app/src/base/json_form.cpp ;;
        amount) echo app/src/base/amount.cpp app/src/base/json.cpp ;;
    esac
}

targets="sse json written amount"
$cxx -std=c++23 -O2 -c "$root/app/fuzz/coverage.cpp" -o "$out/obj/coverage.o"
for t in $targets; do
    objects=""
    for s in "app/fuzz/${t}_fuzz.cpp" $(sources "$t"); do objects="$objects $(object "$s")"; done
    g++ -fsanitize=address,undefined $objects "$out/obj/coverage.o" "$runtime" -o "$out/${t}_fuzz"
done

status=0
for t in $targets; do
    seeds="$root/app/fuzz/corpus/$t"
    if [ "$mode" = "run" ]; then
        corpus="$out/corpus/$t"
        limit="$seconds"
    else
        corpus="$(mktemp -d)"  # new finds are dropped: the seed corpus stays fixed
        limit=3
    fi
    mkdir -p "$corpus"
    log="$out/$t.log"
    if "$out/${t}_fuzz" -max_total_time="$limit" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 "$corpus" "$seeds" >"$log" 2>&1; then
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
        units="$(ls "$corpus" | wc -l)"
        echo "fuzz $t: ${runs:-?} executions in ${limit} s, no failure (corpus: $(ls "$seeds" | wc -l) seeds, $units new)"
    else
        echo "fuzz $t: FAILED, see $log and $out/artifacts/" >&2
        tail -n 30 "$log" >&2
        status=1
    fi
    if [ "$mode" != "run" ]; then rm -rf "$corpus"; fi
done
exit $status
