#pragma once
// log4cxx makes each of its level objects at first use, behind a guard the thread
// sanitizer cannot see (log4cxx is not instrumented): a first use on one thread
// while another drops a level looks like a race. Every program's main and every
// test program's main calls CreateLogLevels before it starts a thread, so no level
// is ever made lazily.

namespace qxlog {

// Makes every log4cxx level object. Idempotent and cheap after the first call.
void CreateLogLevels() noexcept;

} // namespace qxlog
