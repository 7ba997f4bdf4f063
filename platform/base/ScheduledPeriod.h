#pragma once
// The product's own fixed periods of real time, which no setting shortens: the
// service's once-a-minute refresh of the sessions and look at the idle time, a
// power scheme's idle minutes as its sleep timer counts them, the minute and a
// half between two launches of a session's agent, the agent's look at the
// session's input and the minutes of its countdown. A test's state root runs
// them on a shorter minute: its set-up (programtest::SetUpRoot) names one in
// KESTROVA_TEST_MINUTE_MS, which every program of that root inherits (the
// service hands it on to the agents it starts), so that an end-to-end test
// follows the product's schedule in seconds. No installation sets it.
#include <chrono>
#include <cstdint>

namespace plat {

inline constexpr char kTestMinuteVariable[] = "KESTROVA_TEST_MINUTE_MS";

// The period, written against a minute of 60 s, as this process runs it: the
// period itself, or, where the variable names a minute of 1,000 to 59,999 ms,
// shortened in proportion (never to nothing). Read afresh at each call, as tests
// point the variable elsewhere, as they do the state root.
std::chrono::milliseconds ScheduledPeriod(std::chrono::milliseconds period);
// The same in whole seconds, at least one.
std::int64_t ScheduledSeconds(std::int64_t seconds);

} // namespace plat
