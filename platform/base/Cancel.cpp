#include "platform/base/Cancel.h"

#include <poll.h>

namespace plat {

namespace {
thread_local int t_cancel = -1;
} // namespace

int CurrentCancelDescriptor() noexcept { return t_cancel; }

bool IsCurrentCallCancelled() noexcept
{
    if (t_cancel < 0) return false;
    pollfd p{t_cancel, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

CCancelScope::CCancelScope(int fd) noexcept : m_previous(t_cancel) { t_cancel = fd; }

CCancelScope::~CCancelScope() { t_cancel = m_previous; }

} // namespace plat
