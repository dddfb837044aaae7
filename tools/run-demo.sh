#!/usr/bin/env bash
# Installs what is missing, builds Korvi and runs its demo program.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
korvi_install_packages
korvi_build "$KORVI_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVI_BUILD_TESTS=OFF \
    -DKORVI_BUILD_BENCHMARKS=OFF
"$KORVI_ROOT/build/examples/korvi-demo" "$@"
