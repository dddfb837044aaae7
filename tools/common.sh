# Shared by the set-up scripts: installs the Debian packages of tools/debian-packages.txt that are
# missing, then configures and builds one build tree.
set -euo pipefail

KORVI_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

korvi_install_packages() {
    local wanted=() missing=()
    mapfile -t wanted < <(grep -v -e '^#' -e '^[[:space:]]*$' "$KORVI_ROOT/tools/debian-packages.txt")
    for pkg in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# korvi_build BUILD_DIR [cmake options...]
korvi_build() {
    local dir="$1"
    shift
    cmake -S "$KORVI_ROOT" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" --parallel "${KORVI_JOBS:-$(nproc)}"
}

# korvi_build_plain_server BUILD_DIR: korvi-server built without sanitizers, for the tests that
# run it under valgrind or let it run out of descriptors (the sanitizers' runtime takes neither).
korvi_build_plain_server() {
    cmake -S "$KORVI_ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_BENCHMARKS=OFF
    cmake --build "$1" --parallel "${KORVI_JOBS:-$(nproc)}" --target korvi-server
}

# korvi_build_fuzzers BUILD_DIR: the libFuzzer harnesses of fuzz/, in a tree of their own built
# with clang, coverage instrumentation and the sanitizers.
korvi_build_fuzzers() {
    CC=clang-14 CXX=clang++-14 korvi_build "$1" -DCMAKE_BUILD_TYPE=Debug \
        "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" -DKORVI_BUILD_FUZZERS=ON \
        -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_BENCHMARKS=OFF -DKORVI_BUILD_EXAMPLES=OFF
}
