// Jostlet: the trigger program that a work item starts. It sets the named event
// given as its only argument, once, and ends: 0 when the event was set, 1 for a
// wrong command line, 2 when no live event has the name, 3 when it could not be set.
#include <cstdio>

#include "platform/base/Text.h"
#include "platform/sync/Sync.h"

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: Jostlet <event name>\n");
        return 1;
    }
    plat::sync::HANDLE event = plat::sync::OpenEvent(plat::Utf8ToUtf16(argv[1]));
    if (event == nullptr) {
        std::fprintf(stderr, "Jostlet: cannot open the event %s, error=%u\n", argv[1],
                     static_cast<unsigned>(plat::GetLastError()));
        return 2;
    }
    bool set = plat::sync::SetEvent(event);
    unsigned error = set ? 0u : static_cast<unsigned>(plat::GetLastError());
    plat::sync::CloseHandle(event);
    if (!set) {
        std::fprintf(stderr, "Jostlet: cannot set the event %s, error=%u\n", argv[1], error);
        return 3;
    }
    return 0;
}
