#pragma once

#include <chrono>

namespace quillon::test {

// Every end-to-end test runs under a watch: one that runs out of its time
// (ctest's time-out, told in QUILLON_TEST_TIMEOUT, less a margin) fails with
// what it was waiting for, instead of being killed by ctest without a word.
// The watch then ends the programs that the test started, which frees most
// waits; a test still stuck after the grace ends the test program.
//
// Arms the watch for the test that runs now; a test's start arms it anew.
void watchForHang(std::chrono::milliseconds budget, std::chrono::milliseconds grace);

}  // namespace quillon::test
