// The fixture the library tests build on: the library put back to its
// start state before and after every test, an in-memory card the test
// installs as the card backend, and pauses that return at once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "tests/support/memcard.h"
#include "tests/support/reset.h"
#include "vok/base/clock.h"

namespace vok::test {

// The in-memory card of the library tests: 2,000,000 sectors, room for
// zones laid out by hand anywhere below sector 2,000,000.
inline constexpr uint64_t kCardBytes = uint64_t{2000000} * 512;

// A sleep hook that returns at once: retries and waits cost no time.
inline void No_Sleep(uint32_t) {}

// A test on the in-memory card card_ (kCardBytes unless the fixture names
// another size). Nothing is installed until the test says so; whatever is
// installed is removed before the library is reset at the end.
class CardTest : public ::testing::Test {
  protected:
    explicit CardTest(uint64_t card_bytes = kCardBytes) : card_(card_bytes) {}

    void SetUp() override { Reset_Library(); }
    void TearDown() override {
        Remove_Card();
        Reset_Library();
    }

    // Installs card (card_ when none is named) as the card backend, in
    // place of the one installed before, until Remove_Card or the test's
    // end.
    void Install_Card(MemCard &card) {
        scope_.reset();
        scope_.emplace(card);
    }
    void Install_Card() { Install_Card(card_); }
    // The Linux backend again; the process that used the card has ended.
    void Remove_Card() { scope_.reset(); }
    // card_ removed and blank again, at its size.
    void Blank_Card() {
        Remove_Card();
        card_ = MemCard(card_.size);
    }
    // A new process on card_: the library back at its start, card_
    // installed, pauses that return at once.
    void Start_Process() {
        Remove_Card();
        Reset_Library();
        Install_Card();
        Set_Sleep_Hook(No_Sleep);
    }
    // Every open of card_ was closed, and no transfer used a handle that
    // was not open.
    void Expect_Handles_Closed() const {
        EXPECT_EQ(card_.opens, card_.closes);
        EXPECT_TRUE(card_.open_handles.empty());
        EXPECT_EQ(card_.bad_handle_uses, 0);
    }

    MemCard card_;

  private:
    std::optional<MemCardScope> scope_;
};

}  // namespace vok::test
