#pragma once
// What the library's tests share: a fresh state root with the library registered
// under HKEY_CLASSES_ROOT and its classes in the class table, the machine's real
// process table, and simapp started with posix_spawn.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "orvandel/OrvandelModule.h"
#include "platform/com/Apartment.h"
#include "platform/identity/ProcessTable.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/Messages.h"

extern char** environ;

namespace orvandel_test {

namespace w = plat::window;

// simapp started with posix_spawn; its ready line comes back through a pipe.
class SimApp {
public:
    explicit SimApp(const std::string& what)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(KESTROVA_SIMAPP), const_cast<char*>(what.c_str()), nullptr};
        if (::posix_spawn(&m_pid, KESTROVA_SIMAPP, &actions, nullptr, argv, environ) != 0) m_pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = ::fdopen(out[0], "r");
    }
    ~SimApp()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_out) std::fclose(m_out);
    }
    SimApp(const SimApp&) = delete;
    SimApp& operator=(const SimApp&) = delete;

    // The main window, once it takes messages; 0 when it ended first.
    w::HWND Ready()
    {
        unsigned handle = 0;
        return m_out && std::fscanf(m_out, "0x%x", &handle) == 1 ? handle : 0;
    }
    // The exit code, or -1 for a process killed by a signal.
    int Wait()
    {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid) return -2;
        m_pid = -1;
        m_status = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Killed() const { return WIFSIGNALED(m_status); }
    DWORD Pid() const { return static_cast<DWORD>(m_pid); }

private:
    pid_t m_pid = -1;
    int m_status = 0;
    std::FILE* m_out = nullptr;
};

class OrvandelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(DllRegisterServer(), S_OK);
        ASSERT_EQ(RegisterOrvandelClasses(), S_OK);
        plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
    }
    void TearDown() override
    {
        w::testhooks::SetHungTimeout(0);
        w::testhooks::ResetMessageQueue();
        plat::sec::SetProcessTable(nullptr);
        plat::CoUninitialize();
    }
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = root.Path() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    template <class I>
    CComPtr<I> Make(REFCLSID clsid)
    {
        CComPtr<I> object;
        EXPECT_EQ(plat::CoCreateInstance(clsid, nullptr, orvandel::kActivationContext, I::kIID, object.ReceiveVoid()),
                  S_OK);
        return object;
    }

    plat::testing::TempStateRoot root;
};

} // namespace orvandel_test
