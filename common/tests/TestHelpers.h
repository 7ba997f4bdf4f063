#pragma once
// Helpers that more than one of the foundation's test files needs.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"

namespace testhelpers {

// Polls a condition in real time; the clocks under test are manual, so the bound
// only guards against another thread that never notices.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds bound = plat::testing::kHangGuard)
{
    auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string A(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace testhelpers
