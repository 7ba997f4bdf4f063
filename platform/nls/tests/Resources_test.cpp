#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "NlsTestStrings.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/nls/Resources.h"

namespace {

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-nls-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string Write(const std::string& relative, const std::string& content) const
    {
        std::filesystem::path p = std::filesystem::path(m_path) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

std::u16string Load(plat::ModuleHandle module, std::uint32_t id, int size = 1024)
{
    std::u16string buffer(static_cast<std::size_t>(size), u'#');
    int n = plat::LoadString(module, id, buffer.data(), size);
    EXPECT_EQ(buffer[static_cast<std::size_t>(n)], u'\0');
    return buffer.substr(0, static_cast<std::size_t>(n));
}

TEST(StringTableText, ParsesEscapesCommentsAndCrLf)
{
    std::vector<plat::StringTableEntry> entries;
    std::string error;
    ASSERT_TRUE(plat::ParseStringTable("\xEF\xBB\xBF# comment\r\n\r\n7\ta\\tb\\nc\\\\d\\r\r\n65535\t\n", entries, error))
        << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 7u);
    EXPECT_EQ(entries[0].text, u"a\tb\nc\\d\r");
    EXPECT_EQ(entries[1].id, 65535u);
    EXPECT_EQ(entries[1].text, u"");
}

TEST(StringTableText, RefusesMalformedLinesWithTheirNumber)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"1\tok\n2 no tab\n", "line 2: no TAB between id and text"},
        {"x1\ttext\n", "line 1: the id is not a number from 0 to 65535"},
        {"65536\ttext\n", "line 1: the id is not a number from 0 to 65535"},
        {"\ttext\n", "line 1: the id is not a number from 0 to 65535"},
        {"1\ta\n1\tb\n", "line 2: id 1 appears twice"},
        {"1\tbad \\q escape\n", "line 1: unknown escape \\q"},
        {"1\ttrailing \\", "line 1: backslash at the end of the text"},
    };
    for (const auto& c : cases) {
        std::vector<plat::StringTableEntry> entries;
        std::string error;
        EXPECT_FALSE(plat::ParseStringTable(c.text, entries, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(GeneratedStringTable, IsTheProgramModuleAndKeepsEveryCharacter)
{
    plat::ModuleHandle module = plat::GetProgramModule();
    ASSERT_EQ(module, KestrovaStrings_NlsTest());
    EXPECT_EQ(module->Name(), "NlsTest");
    EXPECT_EQ(Load(module, 100), u"Plain text");
    EXPECT_EQ(Load(module, 101), u"Tab\there, line\nbreak, back\\slash, \"quotes\" and a question mark?");
    EXPECT_EQ(Load(module, 102), u"Gr\u00FC\u00DFe \u2013 \u65E5\u672C and a clef \U0001D11E");
}

TEST(LoadString, MissingIdFailsWith1814AndTruncationKeepsPairsWhole)
{
    plat::ModuleHandle module = KestrovaStrings_NlsTest();
    std::u16string buffer(8, u'#');
    EXPECT_EQ(plat::LoadString(module, 999, buffer.data(), 8), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(plat::LoadString(module, 100, nullptr, 8), 0);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);

    // 22 units precede the surrogate pair: a buffer of 24 holds 23 units, which
    // would end inside the pair.
    std::u16string whole = Load(module, 102);
    ASSERT_EQ(whole.size(), 24u);
    EXPECT_EQ(Load(module, 102, 24), whole.substr(0, 22));
    EXPECT_EQ(Load(module, 102, 25), whole);
}

TEST(LoadStringLibrary, ReadsASatelliteOnceAndRefusesBadFiles)
{
    TempFolder folder;
    const std::string good = folder.Write("1031/Satellite.strings", "100\tSchlichter Text\n");
    plat::ModuleHandle module = plat::LoadStringLibrary(plat::Utf8ToUtf16(good));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->Name(), "Satellite.strings");
    EXPECT_EQ(Load(module, 100), u"Schlichter Text");
    EXPECT_EQ(plat::LoadStringLibrary(plat::Utf8ToUtf16(good)), module);
    std::u16string path;
    EXPECT_EQ(plat::GetModuleFileName(module, path), good.size());
    EXPECT_EQ(path, plat::Utf8ToUtf16(good));

    EXPECT_EQ(plat::LoadStringLibrary(plat::Utf8ToUtf16(folder.Path() + "/none.strings")), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_FILE_NOT_FOUND);
    const std::string bad = folder.Write("bad.strings", "100 no tab\n");
    EXPECT_EQ(plat::LoadStringLibrary(plat::Utf8ToUtf16(bad)), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_BAD_FORMAT);
    const std::string huge = folder.Write("huge.strings", std::string(plat::kMaxStringFileBytes + 1, '#'));
    EXPECT_EQ(plat::LoadStringLibrary(plat::Utf8ToUtf16(huge)), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_BAD_FORMAT);
}

TEST(GetModuleFileName, ProgramLibraryOverrideAndInjectedFailure)
{
    std::u16string path;
    ASSERT_GT(plat::GetModuleFileName(plat::GetProgramModule(), path), 0u);
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(path, plat::Utf8ToUtf16(program));

    static const plat::ResourceModule library("Pelluvin", nullptr, 0);
    ASSERT_GT(plat::GetModuleFileName(&library, path), 0u);
    EXPECT_EQ(path, plat::Utf8ToUtf16(std::filesystem::path(program).parent_path().string() + "/Pelluvin"));

    plat::testing::SetModuleFileName(&library, u"/opt/kestrova/bin/Pelluvin");
    ASSERT_GT(plat::GetModuleFileName(&library, path), 0u);
    EXPECT_EQ(path, u"/opt/kestrova/bin/Pelluvin");

    plat::testing::FailGetModuleFileName(ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::GetModuleFileName(&library, path), 0u);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    plat::testing::ResetResources();
    ASSERT_GT(plat::GetModuleFileName(&library, path), 0u);
    EXPECT_NE(path, u"/opt/kestrova/bin/Pelluvin");
}

} // namespace
