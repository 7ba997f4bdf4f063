// kplat-emptyfolder <uid>: empties the folder open as descriptor 3 with the
// rights of the user `uid`. Root starts it for a session's folder at the log-off
// (descriptors 0 and 1 on /dev/null): the user's rights are taken before anything
// of the folder is read, so the emptying deletes only what that user could delete
// itself, wherever the user moves things meanwhile.
//
// Rights: the account's primary group and exactly its groups; a uid without an
// account gets the overflow group and no other, never a group of root's. Started
// by anyone but root it goes on only as that very user, with its groups as they are.
//
// Once it holds the user's rights it writes 'r' to descriptor 1 and reads
// descriptor 0 to its end before it reads anything of the folder: tests look at
// the process there.
//
// Exit codes: 0 the folder is empty; 1 something stayed and this run deleted
// something; 3 something stayed and nothing was deleted; 2 refused (command
// line, descriptor 3, rights, descriptors or privileges), with the reason on
// standard error.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/identity/FolderEmptier.h"

namespace {

constexpr int kFolder = 3;
constexpr int kEmptied = 0;
constexpr int kStayedAfterProgress = 1;
constexpr int kRefused = 2;
constexpr int kStayedWithoutProgress = 3;
// The kernel's overflow group: what a uid without an account runs with.
constexpr gid_t kOverflowGroup = 65534;

[[noreturn]] void Refuse(const char* why)
{
    std::fprintf(stderr, "kplat-emptyfolder: %s\n", why);
    std::exit(kRefused);
}

// Closes every descriptor above the folder's where close_range cannot: those
// /proc lists.
bool CloseEachAboveFolder()
{
    const int listFd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listFd < 0) return false;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return false;
    }
    std::vector<int> open;
    while (const dirent* entry = ::readdir(dir)) {
        int fd = -1;
        const std::string_view name = entry->d_name;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec == std::errc() && end == name.data() + name.size() && fd > kFolder && fd != listFd) open.push_back(fd);
    }
    ::closedir(dir);
    // A failed close still releases the descriptor (Linux).
    for (const int fd : open) ::close(fd);
    return true;
}

// Nothing of the starter's but the folder stays open in a process the user may end.
bool CloseAboveFolder()
{
    if (::close_range(kFolder + 1, ~0U, 0) == 0) return true;
    return (errno == ENOSYS || errno == EINVAL) && CloseEachAboveFolder();
}

std::optional<uid_t> ParseUid(std::string_view text)
{
    uid_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

struct Rights {
    gid_t gid = kOverflowGroup;
    std::vector<gid_t> groups;
};

// The account's primary group and its groups; the overflow group alone for a
// uid without an account. Nothing when the databases cannot say.
std::optional<Rights> RightsOf(uid_t uid)
{
    std::vector<char> buffer(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 24))
        buffer.resize(buffer.size() * 2);
    if (rc != 0) return std::nullopt;
    Rights rights;
    if (found == nullptr) return rights;
    rights.gid = pw.pw_gid;
    long most = ::sysconf(_SC_NGROUPS_MAX);
    if (most <= 0) most = 65536;
    rights.groups.resize(64);
    int count = static_cast<int>(rights.groups.size());
    while (::getgrouplist(pw.pw_name, pw.pw_gid, rights.groups.data(), &count) < 0) {
        if (count <= static_cast<int>(rights.groups.size()) || count > most) return std::nullopt;
        rights.groups.resize(static_cast<std::size_t>(count));
    }
    rights.groups.resize(static_cast<std::size_t>(count));
    return rights;
}

std::vector<gid_t> Sorted(std::vector<gid_t> groups)
{
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

// Becomes the user for good, and checks that it did: root's rights cannot be
// taken back.
bool BecomeUser(uid_t uid)
{
    if (::geteuid() != 0) return ::geteuid() == uid; // no rights to give up, and none of another's to take
    const std::optional<Rights> rights = RightsOf(uid);
    if (!rights) return false;
    const gid_t g = rights->gid;
    if (::setgroups(rights->groups.size(), rights->groups.data()) != 0) return false;
    if (::setresgid(g, g, g) != 0) return false;
    if (::setresuid(uid, uid, uid) != 0) return false;
    uid_t ru = 0, eu = 0, su = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (::getresuid(&ru, &eu, &su) != 0 || ru != uid || eu != uid || su != uid) return false;
    if (::getresgid(&rg, &eg, &sg) != 0 || rg != g || eg != g || sg != g) return false;
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return false;
    std::vector<gid_t> now(static_cast<std::size_t>(count));
    if (::getgroups(count, now.data()) != count || Sorted(now) != Sorted(rights->groups)) return false;
    return uid == 0 || ::setuid(0) != 0;
}

// The start handshake: tests hold the process here, root's /dev/null does not.
void Handshake()
{
    [[maybe_unused]] const ssize_t told = ::write(STDOUT_FILENO, "r", 1);
    char sink[256];
    while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
    }
}

} // namespace

// Once it has given up root's rights, a sanitizer build's leak check cannot stop
// its threads (the process may no longer be traced): it runs without one.
extern "C" int __lsan_is_turned_off();
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv)
{
    if (!CloseAboveFolder()) Refuse("could not close the descriptors above 3");
    const std::optional<uid_t> uid = argc == 2 ? ParseUid(argv[1]) : std::nullopt;
    if (!uid) Refuse("usage: kplat-emptyfolder <uid> (the folder open as descriptor 3)");
    struct stat st{};
    if (::fstat(kFolder, &st) != 0 || !S_ISDIR(st.st_mode)) Refuse("descriptor 3 is no folder");
    // The user's walk never keeps the raised priority of a service that started it.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno != 0) Refuse("could not read the priority");
    if (nice < 0 && ::setpriority(PRIO_PROCESS, 0, 0) != 0) Refuse("could not lower the priority");
    if (!BecomeUser(*uid)) Refuse("could not take the rights of the user");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Refuse("could not give up gaining privileges");
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) Refuse("could not ignore SIGPIPE");
    Handshake();
    const plat::sec::FolderEmptying result = plat::sec::EmptyFolderBeneath(kFolder);
    if (result.empty) return kEmptied;
    return result.removed > 0 ? kStayedAfterProgress : kStayedWithoutProgress;
}
