// In-process helpers: capture what a library call prints, and read the
// zone bounds for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/cli.h"

namespace vok::test {

// Runs fn and returns what it printed on standard output.
template <typename Fn>
std::string Capture_Stdout(Fn &&fn) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// The values of an array of atomics (the zone bounds), for comparisons.
template <typename T, size_t N>
std::array<T, N> Values(const std::array<std::atomic<T>, N> &a) {
    std::array<T, N> out{};
    for (size_t i = 0; i < N; i++) out[i] = a[i].load();
    return out;
}

}  // namespace vok::test
