#pragma once

// The signal paths (the plain loops and the vector kernels) that tests
// compare, and a fixture that puts the default path back after each test.

#include <gtest/gtest.h>

#include <vector>

#include "signal/signal_path_hook.hpp"

namespace phonalis::test {

// The vector paths this CPU runs.
inline std::vector<detail::SignalPath> fastPaths() {
    std::vector<detail::SignalPath> paths;
    for (const detail::SignalPath p : {detail::SignalPath::Sse2, detail::SignalPath::Avx2}) {
        if (detail::signalPathAvailable(p)) {
            paths.push_back(p);
        }
    }
    return paths;
}

// The plain path, then the vector paths this CPU runs.
inline std::vector<detail::SignalPath> allPaths() {
    std::vector<detail::SignalPath> paths{detail::SignalPath::Plain};
    for (const detail::SignalPath p : fastPaths()) {
        paths.push_back(p);
    }
    return paths;
}

// Restores the default path after each test.
class SignalPathTest : public ::testing::Test {
protected:
    void TearDown() override { detail::setSignalPath(detail::bestSignalPath()); }
};

}  // namespace phonalis::test
