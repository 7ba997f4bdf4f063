#include "platform/gui/Shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/WinError.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::gui;

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kestrova-gui-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        SetDesktopShell(nullptr);
        fs::remove_all(m_dir);
    }
    std::u16string U(const fs::path& p) const
    {
        const std::string s = p.string();
        return std::u16string(s.begin(), s.end());
    }
    fs::path m_dir;
};

TEST_F(ShellTest, TheRecordingShellRecordsAndAnswersAsSet)
{
    RecordingShell shell;
    SetDesktopShell(&shell);
    EXPECT_EQ(MessageBoxW(0, u"Really?", u"Kestrova", MB_YESNO | MB_ICONQUESTION), IDOK);
    shell.SetMessageBoxAnswer(IDNO);
    EXPECT_EQ(MessageBoxW(0, u"<b>plain</b>", nullptr, MB_OK), IDNO);
    EXPECT_GT(ShellExecuteW(0, u"explore", u"/var/lib/kestrova/Documents", nullptr, nullptr, SW_SHOWNORMAL), 32);
    shell.SetShellExecuteResult(ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(ShellExecuteW(0, u"explore", u"/missing", nullptr, nullptr, SW_SHOWNORMAL), 3);
    EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);

    const auto calls = shell.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, "MessageBox");
    EXPECT_EQ(calls[0].text, u"Really?");
    EXPECT_EQ(calls[0].type, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(calls[1].caption, u"Error"); // Windows' caption when none is given
    EXPECT_EQ(calls[2].kind, "ShellExecute");
    EXPECT_EQ(calls[2].text, u"explore");
    EXPECT_EQ(calls[2].caption, u"/var/lib/kestrova/Documents");

    APPBARDATA data;
    EXPECT_EQ(SHAppBarMessage(ABM_GETTASKBARPOS, &data), 1u);
    EXPECT_EQ(data.uEdge, ABE_BOTTOM);
    EXPECT_EQ(data.rc, (RECT{}));
    shell.SetTaskbar(ABE_LEFT, RECT{0, 0, 48, 768});
    EXPECT_EQ(SHAppBarMessage(ABM_GETTASKBARPOS, &data), 1u);
    EXPECT_EQ(data.uEdge, ABE_LEFT);
    EXPECT_EQ(data.rc, (RECT{0, 0, 48, 768}));
    EXPECT_EQ(SHAppBarMessage(0x1, &data), 0u);
}

TEST_F(ShellTest, ExploreTakesOnlyAnExistingFolderThatIsNoLink)
{
    fs::create_directory(m_dir / "folder");
    std::ofstream(m_dir / "file") << "x";
    fs::create_directory_symlink(m_dir / "folder", m_dir / "link");
    EXPECT_EQ(CheckExploreFolder(U(m_dir / "folder")), ERROR_SUCCESS);
    for (const char* bad : {"file", "link", "missing"})
        EXPECT_EQ(CheckExploreFolder(U(m_dir / bad)), ERROR_PATH_NOT_FOUND) << bad;
    EXPECT_EQ(CheckExploreFolder(u""), ERROR_PATH_NOT_FOUND);
    // Without a display there is nothing to show the folder with.
    EXPECT_EQ(ShellExecuteW(0, u"explore", U(m_dir / "folder").c_str(), nullptr, nullptr, 1), 31);
    EXPECT_EQ(plat::GetLastError(), ERROR_NO_ASSOCIATION);
    EXPECT_EQ(ShellExecuteW(0, u"explore", U(m_dir / "link").c_str(), nullptr, nullptr, 1), 3);
    EXPECT_EQ(MessageBoxW(0, u"x", u"y", MB_OK), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_SUPPORTED);

    EXPECT_EQ(FileUri(u"/a b/\u00e9#%"), "file:///a%20b/%C3%A9%23%25");
}

TEST_F(ShellTest, OpenStartsTheProgramWithoutAShell)
{
    const struct {
        const char16_t* line;
        std::vector<std::string> args;
    } lines[] = {
        {u"", {}},
        {u"  a   b ", {"a", "b"}},
        {u"\"a b\" c", {"a b", "c"}},
        {u"say \\\"hi\\\" ;rm", {"say", "\"hi\"", ";rm"}},
        {u"\"\"", {""}},
    };
    for (const auto& l : lines) EXPECT_EQ(SplitCommandLine(l.line), l.args);

    // The program writes its arguments into a FIFO the test reads: the read
    // returns once it ran, with no wait on a clock.
    const fs::path fifo = m_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::u16string parameters = u"-c \"printf '%s|' \\\"$0\\\" \\\"$1\\\" > fifo\" \"two words\" '$(x)'";
    ASSERT_EQ(ShellExecuteW(0, u"open", u"/bin/sh", parameters.c_str(), U(m_dir).c_str(), 1), 42);
    std::ifstream in(fifo);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "two words|'$(x)'|");

    EXPECT_EQ(StartProgram(U(m_dir / "none"), u"", u""), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(StartProgram(u"/bin/sh", u"", U(m_dir / "none")), ERROR_PATH_NOT_FOUND);
    std::ofstream(m_dir / "plain") << "not a program";
    EXPECT_EQ(StartProgram(U(m_dir / "plain"), u"", u""), ERROR_ACCESS_DENIED);
}

} // namespace
