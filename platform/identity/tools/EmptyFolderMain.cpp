// kplat-emptyfolder <uid> <gid>: empties the folder open as descriptor 3 with
// the rights of the user `uid` (its groups from the password and group
// databases; `gid` alone when the account is gone). Root starts it for a
// session's folder at the log-off: the user's rights are taken before anything
// of the folder is read, so the emptying deletes only what that user could
// delete itself, wherever the user moves things meanwhile.
//
// Exit codes: 0 emptied; 1 something stayed; 2 the user's rights could not be
// taken or the command line is wrong.
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/identity/FolderEmptier.h"

namespace {

constexpr int kFolder = 3;
constexpr int kEmptied = 0;
constexpr int kStayed = 1;
constexpr int kRefused = 2;

bool ParseId(std::string_view text, unsigned& id)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The user's groups: its primary group and those the group database gives it.
std::vector<gid_t> GroupsOf(uid_t uid, gid_t* primary)
{
    std::vector<char> buffer(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    *primary = pw.pw_gid;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > 65536) return {pw.pw_gid};
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// Becomes the user for good: root's rights cannot be taken back.
bool BecomeUser(uid_t uid, gid_t gid)
{
    if (::geteuid() != 0) return ::geteuid() == uid; // no rights to give up, and none of another's to take
    gid_t primary = gid;
    const std::vector<gid_t> groups = GroupsOf(uid, &primary);
    if (::setgroups(groups.size(), groups.data()) != 0) return false;
    if (::setresgid(primary, primary, primary) != 0) return false;
    if (::setresuid(uid, uid, uid) != 0) return false;
    uid_t r = 0, e = 0, s = 0;
    if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) return false;
    return uid == 0 || ::setuid(0) != 0;
}

} // namespace

// Once it has given up root's rights, a sanitizer build's leak check cannot stop
// its threads (the process may no longer be traced): it runs without one.
extern "C" int __lsan_is_turned_off();
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv)
{
    // Nothing of the starter's but the folder stays open in a process the user may end.
    ::close_range(kFolder + 1, ~0U, 0);
    unsigned uid = 0, gid = 0;
    if (argc != 3 || !ParseId(argv[1], uid) || !ParseId(argv[2], gid)) {
        std::fputs("usage: kplat-emptyfolder <uid> <gid> (the folder open as descriptor 3)\n", stderr);
        return kRefused;
    }
    struct stat st{};
    if (::fstat(kFolder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fputs("kplat-emptyfolder: descriptor 3 is no folder\n", stderr);
        return kRefused;
    }
    // The user's walk never keeps the raised priority of a service that started it.
    errno = 0;
    if (const int nice = ::getpriority(PRIO_PROCESS, 0); errno == 0 && nice < 0) ::setpriority(PRIO_PROCESS, 0, 0);
    if (!BecomeUser(uid, gid)) {
        std::fprintf(stderr, "kplat-emptyfolder: could not take the rights of uid %u\n", uid);
        return kRefused;
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const plat::sec::FolderEmptying result = plat::sec::EmptyFolderBeneath(kFolder);
    return result.stayed == 0 ? kEmptied : kStayed;
}
