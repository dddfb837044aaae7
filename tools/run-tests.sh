#!/usr/bin/env bash
# Installs what is missing, builds Korvi with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite (unit and integration tests).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
korvi_install_packages
korvi_build "$KORVI_ROOT/build-tests" -DCMAKE_BUILD_TYPE=Debug -DKORVI_SANITIZE=ON \
    -DKORVI_BUILD_TESTS=ON -DKORVI_BUILD_BENCHMARKS=ON
cd "$KORVI_ROOT/build-tests"
ctest --output-on-failure --parallel "$(nproc)" "$@"
