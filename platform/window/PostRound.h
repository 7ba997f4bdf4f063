#pragma once
// Posts that go to many windows at once: a broadcast, the system's power events
// to every session. A post to another process waits at most a second for its pump
// to take the connection (a stopped pump, or one whose listen backlog is full,
// does not take it; PostMessageW then fails with ERROR_TIMEOUT). Within a round
// that second is shared by every post of the calling thread, so the round waits
// it once however many pumps do not take theirs, and a process that did not take
// one is passed over for the rest of the round: its other windows fail at once.
#include <cstdint>
#include <vector>

#include "platform/base/WinTypes.h"

namespace plat::window::detail {

class PostRound {
public:
    // On the calling thread until it ends; a round inside another is part of it.
    PostRound();
    ~PostRound();
    PostRound(const PostRound&) = delete;
    PostRound& operator=(const PostRound&) = delete;

    // Whether a post of the round found the process not taking its connection.
    bool PassedOver(DWORD processId) const;

    // For the posts of the round (the outermost on the thread).
    std::uint64_t Deadline() const { return m_deadline; }
    void PassOver(DWORD processId) { m_passedOver.push_back(processId); }

private:
    // Kept here, not in the thread's own storage: a hook library carries a copy
    // of these calls, and a thread-local object with a destructor would keep
    // that library loaded after its hook is gone.
    PostRound* m_outer = nullptr;
    std::uint64_t m_deadline = 0;
    std::vector<DWORD> m_passedOver;
};

} // namespace plat::window::detail
