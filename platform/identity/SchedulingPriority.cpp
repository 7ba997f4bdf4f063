#include "platform/identity/SchedulingPriority.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/files/UniqueFd.h"
#include "platform/identity/CheckedRead.h"

namespace plat::sec {
namespace {

std::string GroupFile() { return "/proc/" + std::to_string(::getpid()) + "/autogroup"; }

} // namespace

SchedulingPriority RaiseSchedulingPriority(int nice)
{
    SchedulingPriority raised;
    // Per thread on Linux: this thread's, inherited by each it starts.
    raised.threads = ::setpriority(PRIO_PROCESS, 0, nice) == 0;
    if (::getsid(0) != ::getpid()) return raised;
    // No link followed, a regular file only: the kernel's own file of this process.
    files::UniqueFd fd(::open(GroupFile().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return raised;
    const std::string text = std::to_string(nice);
    raised.session = ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return raised;
}

std::optional<int> SessionGroupNice()
{
    std::string text;
    if (detail::ReadSmallFile(GroupFile(), &text) != 0) return std::nullopt;
    // "/autogroup-<id> nice <n>"
    const auto at = text.find(" nice ");
    if (at == std::string::npos) return std::nullopt;
    int nice = 0;
    if (std::sscanf(text.c_str() + at + 6, "%d", &nice) != 1) return std::nullopt;
    return nice;
}

} // namespace plat::sec
