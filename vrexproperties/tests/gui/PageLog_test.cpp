// Where the page's library logs: its own file in its user's log folder, set up
// once however often the library is loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/XvfbServer.h"
#include "platform/base/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFirstLine = "First Logging Message";

std::string PageLogText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class PageLogTest : public ::testing::Test {
protected:
    // The installation's key, which gives a session's programs their folders.
    void SetUp() override
    {
        plat::RegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
    }

    // The user's log folder, as the session's programs have it.
    fs::path UserLogs() const
    {
        return m_root.Join("Users/" + plat::StateUserName(::geteuid()) + "/AppData/Local/Quorlan/Kestrova/Logs");
    }
    // Every line of every file of the folder.
    std::string AllLogs() const
    {
        std::string all;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(UserLogs(), ec)) all += PageLogText(entry.path());
        return all;
    }

    testsupport::ScopedStateRoot m_root;
};

TEST_F(PageLogTest, ThePagesLinesGoToItsOwnFileInTheUsersFolder)
{
    testsupport::GuiEnvironment gui;
    if (const std::string problem = gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
    const char* kplat = KESTROVA_BUILD_DIR "/platform/tool/kplat";
    testsupport::ChildProcess regsvr32(kplat, {kplat, "regsvr32", VREXPROPERTIES_LIBRARY},
                                       testsupport::EnvironmentWith({}));
    ASSERT_TRUE(regsvr32.Started());
    ASSERT_EQ(regsvr32.Wait(), 0) << regsvr32.Output() << regsvr32.Errors();

    // No service runs: the page cannot connect and says so in its log.
    testsupport::ChildProcess sheet(KPOWERCPL, {KPOWERCPL, "--dump-widgets"}, gui.Environment({"LC_ALL=en_US.UTF-8"}));
    ASSERT_TRUE(sheet.Started());
    ASSERT_EQ(sheet.Wait(), 0) << sheet.Errors();

    const std::string text = PageLogText(UserLogs() / "VrexProperties.log");
    EXPECT_NE(text.find("Module=" + fs::canonical(KPOWERCPL).string()), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR CPwrCfgPropPage"), std::string::npos) << text;
    // The session agent's file is not the page's, nor is the service's folder.
    EXPECT_FALSE(fs::exists(UserLogs() / "KestrovaSession.log"));
    EXPECT_EQ(Occurrences(PageLogText(m_root.Join("Logs/KestrovaSession.log")), "CPwrCfgPropPage"), 0u);
}

TEST_F(PageLogTest, LoadingTheLibraryAgainSetsNothingUpTwice)
{
    using EntryPoint = HRESULT (*)();
    for (int load = 0; load < 2; ++load) {
        void* library = ::dlopen(VREXPROPERTIES_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        auto canUnload = reinterpret_cast<EntryPoint>(::dlsym(library, "DllCanUnloadNow"));
        ASSERT_NE(canUnload, nullptr);
        EXPECT_EQ(canUnload(), S_OK);
        ASSERT_EQ(::dlclose(library), 0);
    }
    const std::string all = AllLogs();
    EXPECT_EQ(Occurrences(all, kFirstLine), 1u) << all;
    EXPECT_NE(PageLogText(UserLogs() / "VrexProperties.log").find(kFirstLine), std::string::npos) << all;
}

} // namespace
