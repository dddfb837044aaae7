#!/usr/bin/env bash
# Installs what is missing, builds Korvi and runs its demo program; "--prosody" as the first
# argument runs the demo's story on a throw-away Prosody server instead.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$KORVI_ROOT/build"
demo="$build/examples/korvi-demo"
# The help needs no build when there is one already.
for argument in "$@"; do
    if [[ "$argument" == "--help" || "$argument" == "-h" ]] && [ -x "$demo" ]; then
        exec "$demo" --help
    fi
done
korvi_install_packages
if [ -f "$build/build.ninja" ]; then
    # Configured before: the build configures again only when the project changed.
    cmake --build "$build" --parallel "${KORVI_JOBS:-$(nproc)}"
else
    korvi_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVI_BUILD_TESTS=OFF \
        -DKORVI_BUILD_BENCHMARKS=OFF
fi
if [ "${1:-}" = "--prosody" ]; then
    shift
    exec "$build/examples/korvi-demo-prosody" "$@"
fi
exec "$demo" "$@"
