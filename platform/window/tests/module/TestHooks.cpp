// A hook module for the tests: two WH_GETMESSAGE hooks that note their calls
// where the test reads them.
#include <string>
#include <vector>

#include "platform/window/Messages.h"

namespace w = plat::window;

namespace {
std::vector<std::string> g_calls;
}

extern "C" w::LRESULT TestHookA(int code, w::WPARAM wParam, w::LPARAM lParam)
{
    const auto* msg = reinterpret_cast<const w::MSG*>(lParam);
    g_calls.push_back("A " + std::to_string(code) + " " + std::to_string(wParam) + " " + std::to_string(msg->message));
    return 0;
}

extern "C" w::LRESULT TestHookB(int, w::WPARAM, w::LPARAM lParam)
{
    // A hook may change the message before the program sees it.
    reinterpret_cast<w::MSG*>(lParam)->wParam = 77;
    g_calls.push_back("B");
    return 1;
}

extern "C" std::vector<std::string>* TestHookCalls() { return &g_calls; }
