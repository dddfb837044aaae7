#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, in build-fuzz/ unless --build-dir names a built tree) and
# runs each over its corpus in fuzz/corpus/<harness>/, then fuzzes it for the time asked.
#
#   bash fuzz/run-fuzzers.sh [--seconds N] [--jobs N] [--build-dir DIR] [--grow] [HARNESS...]
#
# --seconds N   fuzzing time per harness after the corpus (default 10; 0: the corpus only)
# --jobs N      parallel fuzzing processes per harness (default 1)
# --build-dir   use this already built fuzz tree instead of building build-fuzz/
# --grow        merge what the run found into fuzz/corpus/<harness>/ (only inputs that add
#               coverage are kept)
# Harnesses are named without the "fuzz_" prefix (stream, stanza, elements, sasl, utils); all
# run when none is named, one after the other. New inputs and findings go to
# <build dir>/fuzz-runs/<harness>/; the script fails when any harness finds something.
source "$(dirname "${BASH_SOURCE[0]}")/../tools/common.sh"
ROOT="$KORVI_ROOT"
seconds=10
jobs=1
build_dir=""
grow=0
harnesses=()
while (($#)); do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --grow) grow=1; shift ;;
    -h|--help) sed -n '2,15p' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) harnesses+=("$1"); shift ;;
    esac
done

if [ -z "$build_dir" ]; then
    build_dir="$ROOT/build-fuzz"
    korvi_install_packages
    korvi_build_fuzzers "$build_dir" >/dev/null
fi
if ((${#harnesses[@]} == 0)); then
    for corpus in "$ROOT"/fuzz/corpus/*/; do
        harnesses+=("$(basename "$corpus")")
    done
fi

# Leaks and sanitizer reports are findings; memory is capped so that unbounded growth is one.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0:${ASAN_OPTIONS_EXTRA:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# What GStreamer and GLib keep for the process's life (the call manager starts GStreamer) is not
# a finding; the test suite suppresses the same.
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

status=0
for harness in "${harnesses[@]}"; do
    binary="$build_dir/fuzz/fuzz_$harness"
    corpus="$ROOT/fuzz/corpus/$harness"
    work="$build_dir/fuzz-runs/$harness"
    mkdir -p "$work/new" "$work/findings" "$corpus"
    if [ ! -x "$binary" ]; then
        echo "no harness $binary" >&2
        exit 2
    fi
    options=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -max_len=8192
             -print_final_stats=1 "-artifact_prefix=$work/findings/")
    echo "== $harness: corpus of $(ls "$corpus" | wc -l) inputs, then ${seconds}s"
    log="$work/log.txt"
    if ((seconds == 0)); then
        run=(-runs=0 "$corpus")
    elif ((jobs > 1)); then
        run=(-max_total_time="$seconds" -fork="$jobs" "$work/new" "$corpus")
    else
        run=(-max_total_time="$seconds" "$work/new" "$corpus")
    fi
    if "$binary" "${options[@]}" "${run[@]}" >"$log" 2>&1; then
        grep -a -E '^#[0-9]+\s+DONE|^stat::(number_of_executed_units|average_exec_per_sec)' \
            "$log" || true
    else
        status=1
        echo "FINDING in $harness (full log: $log)"
        grep -a -E -A14 'korvi fuzz finding|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' \
            "$log" | grep -a -v -E '^\s+#[0-9]+ ' | head -n 60 || true
        grep -a -E 'Test unit written|SUMMARY' "$log" || true
    fi
    if ((grow)); then
        "$binary" "${options[@]}" -merge=1 "$corpus" "$work/new" 2>&1 | tail -n 2 || status=1
    fi
done
exit "$status"
