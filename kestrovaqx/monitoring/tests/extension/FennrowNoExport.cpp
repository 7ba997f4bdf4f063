// A library at the extension's place that lacks its entry point.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t PollOnSomethingElse(std::int32_t* gridState)
{
    if (gridState) *gridState = 1;
    return 0;
}
