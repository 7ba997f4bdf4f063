// A measured-power extension for tests. It plays the grid states listed in
// $FENNROW_TEST_SEQUENCE ("1,1,2,2,1"), one per poll; "-" in the list is a failing
// poll; past the end it keeps failing.
#include <cstdint>
#include <cstdlib>

namespace {
int g_position = 0;
}

extern "C" __attribute__((visibility("default"))) std::int32_t PollOnFennrow(std::int32_t* gridState)
{
    const char* sequence = std::getenv("FENNROW_TEST_SEQUENCE");
    if (!sequence || !gridState) return -1;
    int index = 0;
    const char* p = sequence;
    while (*p && index < g_position) {
        if (*p++ == ',') ++index;
    }
    if (!*p) return -1;
    ++g_position;
    if (*p == '-') return -2;
    *gridState = static_cast<std::int32_t>(std::strtol(p, nullptr, 10));
    return 0;
}
