// In-process helpers: capture what a library call prints, and put every
// piece of process-wide library state back to its start value.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/cli.h"

namespace vok::testing {

// Runs fn and returns what it printed on standard output.
template <typename Fn>
std::string Capture_Stdout(Fn &&fn) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Puts all library state back as at process start.
void Reset_Library();

}  // namespace vok::testing
