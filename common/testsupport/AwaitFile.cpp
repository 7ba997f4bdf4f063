#include "common/testsupport/AwaitFile.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool AwaitFile(const std::string& path, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds bound)
{
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool found = false;
    for (;;) {
        // Watched before the file is read, so a write between the two still wakes us.
        ::inotify_add_watch(fd, folder.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
        ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
        if (done(ReadFileText(path))) {
            found = true;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            while (::read(fd, events, sizeof events) > 0) {
            }
        }
    }
    ::close(fd);
    return found;
}

bool AwaitFileText(const std::string& path, const std::string& text, std::chrono::milliseconds bound)
{
    return AwaitFile(
        path, [&text](const std::string& content) { return content.find(text) != std::string::npos; }, bound);
}

} // namespace testsupport
