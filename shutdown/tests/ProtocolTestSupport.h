#pragma once
// What the QXExit tests share: a fresh state root with folders for a program and
// its data, real child processes with names of the test's choosing, and the
// service key's "DataDir".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/Text.h"
#include "platform/identity/ProcessTable.h"
#include "platform/power/PowerActions.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"

extern char** environ;

namespace qxexittest {

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    ::chmod(path.c_str(), mode);
}

inline void SetDataDir(const std::u16string& value)
{
    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
    std::vector<BYTE> bytes;
    for (char16_t c : value + u'\0') {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    ASSERT_EQ(plat::RegSetValueEx(key, u"DataDir", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

inline std::vector<plat::PowerJournalEntry> Journal()
{
    std::vector<plat::PowerJournalEntry> entries;
    EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
    return entries;
}

// Real processes whose image file has the name the test gives (a copy of
// sleep), ended and reaped when the object goes.
class Processes {
public:
    explicit Processes(std::string folder) : m_folder(std::move(folder)) {}
    ~Processes()
    {
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t Start(const std::string& imageName)
    {
        const std::string path = m_folder + "/" + imageName;
        std::filesystem::create_directories(m_folder);
        if (!std::filesystem::exists(path)) {
            std::filesystem::copy_file("/usr/bin/sleep", path);
            ::chmod(path.c_str(), 0755);
        }
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("1000"), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
        m_pids.push_back(pid);
        return pid;
    }
    // A process that has ended but is not reaped yet: it is still listed, and
    // can be opened, but no longer terminated.
    pid_t StartEnded(const std::string& imageName)
    {
        const pid_t pid = Start(imageName);
        ::kill(pid, SIGKILL);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        return pid;
    }
    // Reaps the process: true when something killed it.
    bool WasKilled(pid_t pid)
    {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return false;
        std::erase(m_pids, pid);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    static bool IsRunning(pid_t pid)
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

private:
    std::string m_folder;
    std::vector<pid_t> m_pids;
};

// The machine's processes, with records a test adds on top (a process the
// machine lists without a readable image path, or one that is not there).
class ProcessesPlus final : public plat::sec::IProcessTable {
public:
    void Add(DWORD pid, std::u16string imagePath)
    {
        plat::sec::ProcessRecord record;
        record.pid = pid;
        record.imagePath = std::move(imagePath);
        record.imageName = record.imagePath.substr(record.imagePath.rfind(u'/') + 1);
        m_extra.push_back(std::move(record));
    }
    std::vector<DWORD> ProcessIds() const override
    {
        std::vector<DWORD> ids = m_machine.ProcessIds();
        for (const auto& r : m_extra) {
            if (std::find(ids.begin(), ids.end(), r.pid) == ids.end()) ids.push_back(r.pid);
        }
        return ids;
    }
    std::optional<plat::sec::ProcessRecord> Find(DWORD pid) const override
    {
        for (const auto& r : m_extra) {
            if (r.pid == pid) return r;
        }
        return m_machine.Find(pid);
    }
    DWORD ActiveConsoleSessionId() const override { return m_machine.ActiveConsoleSessionId(); }

private:
    plat::sec::ProcProcessTable m_machine;
    std::vector<plat::sec::ProcessRecord> m_extra;
};

} // namespace qxexittest
