#!/bin/sh
# Builds VOK and runs every test: with g++ under AddressSanitizer and
# UndefinedBehaviorSanitizer, then with clang; warnings are errors in both.
# Between the two, the libFuzzer targets run briefly (scripts/fuzz.sh); after
# them, the power-cut sweep prints its figures (scripts/powercut.sh).
# Last, the cross build for 32-bit ARM with the tests under qemu-arm.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$top" -B "$top/build-test-gcc" -DCMAKE_BUILD_TYPE=Debug -DVOK_SANITIZE=ON \
      -DVOK_WERROR=ON -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$top/build-test-gcc" -j"$jobs"
(cd "$top/build-test-gcc" && ctest --output-on-failure -j"$jobs")

# The tests where the recorder's threads meet (T_Enc from two threads, a
# file start waiting for the engine start, readers beside the recorder,
# the card lock), under ThreadSanitizer.
cmake -S "$top" -B "$top/build-test-tsan" -DCMAKE_BUILD_TYPE=Debug -DVOK_TSAN=ON \
      -DVOK_WERROR=ON -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$top/build-test-tsan" -j"$jobs" --target gop_writer_test file_entry_test \
      concurrency_test gop_reader_test
"$top/build-test-tsan/bin/gop_writer_test" --gtest_filter='*Concurrent*'
"$top/build-test-tsan/bin/file_entry_test" --gtest_filter='*Waits*:*GivesUp*'
# io_sync=0: the library prints from every thread, and writes to one
# descriptor would otherwise order the threads for the sanitizer.
TSAN_OPTIONS=io_sync=0 "$top/build-test-tsan/bin/concurrency_test"

# The fuzz targets: each replays its seed corpus, then fuzzes for 20 s.
# Skipped, and said so, where clang with libFuzzer cannot be had.
fuzz_status=0
"$top/scripts/fuzz.sh" 20 || fuzz_status=$?
if [ "$fuzz_status" -eq 77 ]; then
    echo "fuzz targets skipped: no clang with libFuzzer"
elif [ "$fuzz_status" -ne 0 ]; then
    exit "$fuzz_status"
fi

cmake -S "$top" -B "$top/build-test-clang" -DCMAKE_BUILD_TYPE=Release -DVOK_WERROR=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$top/build-test-clang" -j"$jobs"
(cd "$top/build-test-clang" && ctest --output-on-failure -j"$jobs")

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
