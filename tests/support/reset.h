// The library put back as at process start, between tests and between the
// processes a test plays on one card.
#pragma once

namespace vok::test {

// Puts all library state back as at process start: the process-wide state
// record, the sleep and time hooks, and the card backend (the Linux one).
void Reset_Library();

}  // namespace vok::test
