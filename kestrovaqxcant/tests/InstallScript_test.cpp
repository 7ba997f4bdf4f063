// scripts/install.sh as a package's maintainer scripts would run it, on a fresh
// state root with the build folder as the installation folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrovaqxcant/CustomActions.h"
#include "platform/crypto/Certificate.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string FileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Ran {
    int status = -1;
    std::string output;
};

// Runs the command with this environment (so the state root); its output is kept
// in a file beside the root.
Ran RunCommand(const std::vector<std::string>& command, const std::string& outputFile)
{
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    Ran ran;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ran.output = FileText(outputFile);
    return ran;
}

class InstallScriptTest : public ::testing::Test {
protected:
    ~InstallScriptTest() override { fs::remove(m_outputFile); }

    Ran Script(const std::string& name)
    {
        return RunCommand({"/bin/bash", std::string(KESTROVA_SOURCE_DIR "/scripts/") + name, KESTROVA_BUILD_DIR},
                          m_outputFile);
    }

    // The machine's state: both registry roots as `kplat reg query /s` lists them,
    // and every file and folder below the root with its mode (the configuration's
    // files with their text), leaving out the registry's own files and the
    // runtime folder's lock files.
    std::string State()
    {
        std::string state;
        for (const char* root : {"HKLM", "HKCR"})
            state += RunCommand({KESTROVA_BUILD_DIR "/platform/tool/kplat", "reg", "query", root, "/s"}, m_outputFile)
                         .output;
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(m_root.Path())) {
            const std::string relative = fs::relative(entry.path(), m_root.Path()).string();
            if (relative.rfind("registry", 0) == 0 || relative.rfind("run", 0) == 0) continue;
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            std::string line = relative + " " + std::to_string(st.st_mode & 07777);
            if (relative.rfind("Data/Config/", 0) == 0 && entry.is_regular_file())
                line += "\n" + FileText(entry.path());
            entries.push_back(line);
        }
        std::sort(entries.begin(), entries.end());
        for (const std::string& e : entries) state += e + "\n";
        return state;
    }

    plat::testing::TempStateRoot m_root;
    const std::string m_outputFile = m_root.Path() + ".out";
};

TEST_F(InstallScriptTest, RunTwiceOnAFreshRootLeavesTheSameState)
{
    const Ran key = Script("demo-key.sh");
    ASSERT_EQ(key.status, 0) << key.output;

    const Ran first = Script("install.sh");
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("OpenService failed (1060)\nCAStopClientProcesses returned 0\n"), std::string::npos)
        << first.output;
    const std::string installed = State();

    const Ran second = Script("install.sh");
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("Service is already stopped.\n"), std::string::npos) << second.output;
    EXPECT_EQ(State(), installed);

    EXPECT_NE(installed.find("InstallDir    REG_SZ    " KESTROVA_BUILD_DIR "\n"), std::string::npos) << installed;
    // The agent's own registration made the AppID key that its launch identity goes on.
    EXPECT_NE(installed.find("RunAs    REG_SZ    INTERACTIVE USER\n"), std::string::npos) << installed;
    EXPECT_NE(installed.find("{E2E7AC6D-D443-4EB6-912A-864D0B929E43}\\LocalServer32\n"), std::string::npos)
        << installed;
    EXPECT_NE(installed.find("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KestrovaQX\n"),
              std::string::npos)
        << installed;
    // The demo key's certificate made its key trusted, readable by all.
    std::string why;
    const auto demoKey =
        plat::crypto::Ed25519KeyOfCertificate(FileText(KESTROVA_BUILD_DIR "/certs/demo-signing.cer"), &why);
    ASSERT_TRUE(demoKey) << why;
    EXPECT_NE(installed.find("Data/Config/ScriptSigningKeys.txt 420\n" + plat::crypto::TrustFileLine(*demoKey) + "\n"),
              std::string::npos)
        << installed;
}

} // namespace
