#!/usr/bin/env bash
# Installs what is missing, builds Korvi with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite (unit and integration tests, and the fuzz harnesses over their corpora
# for a few seconds each, built with clang in build-fuzz/; korvi-server once more without
# sanitizers in build-plain/, for valgrind).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
korvi_install_packages
korvi_build_fuzzers "$KORVI_ROOT/build-fuzz"
korvi_build_plain_server "$KORVI_ROOT/build-plain"
korvi_build "$KORVI_ROOT/build-tests" -DCMAKE_BUILD_TYPE=Debug -DKORVI_SANITIZE=ON \
    -DKORVI_BUILD_TESTS=ON -DKORVI_BUILD_BENCHMARKS=ON "-DKORVI_FUZZ_BUILD_DIR=$KORVI_ROOT/build-fuzz" \
    "-DKORVI_PLAIN_SERVER=$KORVI_ROOT/build-plain/examples/korvi-server"
cd "$KORVI_ROOT/build-tests"
ctest --output-on-failure --parallel "${KORVI_JOBS:-$(nproc)}" "$@"
