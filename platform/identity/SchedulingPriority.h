#pragma once
// The scheduling weight of a service that answers many sessions' programs.
//
// The kernel shares the processor out between sessions first (one group per
// session) and then between the threads of each: a service in a session of its
// own has one session's share against each of its users' sessions, so when
// hundreds of them start their programs at once its threads wait seconds for the
// processor and their calls pass their deadlines. Raising the service's nice
// (its threads', and its session group's when the session is its own) gives it
// the room a system service has against a user's programs.
#include <optional>

namespace plat::sec {

struct SchedulingPriority {
    bool threads = false; // the calling thread (and those it starts) took the nice
    bool session = false; // the process leads its own session, whose group took it
};

// Sets nice `nice` for the calling thread (the threads it starts later inherit
// it) and, when this process leads its own session, for that session's group;
// never for a session it shares with others (a terminal's). Needs root
// (CAP_SYS_NICE); without it nothing changes and both answers are false.
SchedulingPriority RaiseSchedulingPriority(int nice);

// The nice of this process's session group, when the kernel groups by session.
std::optional<int> SessionGroupNice();

} // namespace plat::sec
