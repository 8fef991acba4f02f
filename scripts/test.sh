#!/bin/sh
# Lints the shell scripts (shellcheck) and checks the code's layout
# (clang-format), then builds VOK and runs every test:
# with g++ under AddressSanitizer and UndefinedBehaviorSanitizer, the
# threads' meeting points under ThreadSanitizer, then with clang and its
# lock analysis (-Wthread-safety over the GUARDED_BY fields), the library
# checked by clang-tidy first; warnings are errors in all. The
# configurations are CMakePresets.json's presets.
# Before the clang build, the libFuzzer targets run briefly (scripts/fuzz.sh); after
# them, the power-cut sweep prints its figures (scripts/powercut.sh).
# Last, the cross build for 32-bit ARM with the tests under qemu-arm.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

# Shell lint first: the scripts, CI's entry and the tests' shell scripts.
shellcheck "$top"/scripts/*.sh "$top/.ci/run" "$top"/tests/*.sh

# The code's layout (.clang-format): every C and C++ file git tracks.
(cd "$top" && git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run -Werror)

# The build configurations are the presets of CMakePresets.json.
cmake -S "$top" --preset sanitizers >/dev/null
cmake --build "$top/build-test-gcc" -j"$jobs"
(cd "$top/build-test-gcc" && ctest --output-on-failure -j"$jobs")

# The tests where the recorder's threads meet (T_Enc from two threads, a
# file start waiting for the engine start, readers beside the recorder,
# the card lock), under ThreadSanitizer: the cases labelled tsan
# (tests/CMakeLists.txt), one after another. A labelled program that was
# not built, or a label filter that picks no case, fails the run.
cmake -S "$top" --preset tsan >/dev/null
cmake --build "$top/build-test-tsan" -j"$jobs" --target tsan_tests
(cd "$top/build-test-tsan" && TSAN_OPTIONS=io_sync=0 ctest --output-on-failure -L tsan)

# The fuzz targets: each replays its seed corpus, then fuzzes for 20 s.
# Skipped, and said so, where clang with libFuzzer cannot be had.
fuzz_status=0
"$top/scripts/fuzz.sh" 20 || fuzz_status=$?
if [ "$fuzz_status" -eq 77 ]; then
    echo "fuzz targets skipped: no clang with libFuzzer"
elif [ "$fuzz_status" -ne 0 ]; then
    exit "$fuzz_status"
fi

cmake -S "$top" --preset clang >/dev/null
# The library's static checks (.clang-tidy) over the clang build's
# compile_commands.json, before it is built: any finding fails the run, and
# so does a missing clang-tidy, which scripts/deps.sh installs.
tidy_status=0
"$top/scripts/tidy.sh" --build "$top/build-test-clang" || tidy_status=$?
if [ "$tidy_status" -eq 77 ]; then
    echo "tidy: clang-tidy is missing, though scripts/deps.sh installs it" >&2
    exit 1
elif [ "$tidy_status" -ne 0 ]; then
    exit "$tidy_status"
fi
cmake --build "$top/build-test-clang" -j"$jobs"
# The pages in headless Chromium (label browser) ran in the first build:
# they check what the browser shows, which the compiler does not change.
(cd "$top/build-test-clang" && ctest --output-on-failure -j"$jobs" -LE browser)

# The power-cut sweep's figures, one line per workload, from the clang
# build (CTest above ran it too, silently when it passes).
VOK_POWERCUT_BUILD="$top/build-test-clang" "$top/scripts/powercut.sh"

# The camera's word size: a cross build for 32-bit ARM with every test run
# under qemu-arm (scripts/arm-test.sh). Skipped, and said so, when the
# toolchain or qemu-user cannot be installed.
arm_status=0
"$top/scripts/arm-test.sh" || arm_status=$?
if [ "$arm_status" -eq 77 ]; then
    echo "arm-test: SKIPPED (no arm-linux-gnueabihf toolchain or qemu-user on this machine)"
elif [ "$arm_status" -ne 0 ]; then
    exit "$arm_status"
fi
