#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>

#include "platform/base/WinError.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/nls/Locale.h"

namespace {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class LocaleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-nls-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_env.emplace_back("KESTROVA_ROOT", m_root.c_str());
        m_env.emplace_back("LC_ALL", nullptr);
        m_env.emplace_back("LANG", nullptr);
        m_oldLocale = std::setlocale(LC_ALL, nullptr);
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, m_oldLocale.c_str());
        plat::testing::ResetNls();
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    void WriteMachineLocale(const std::string& text)
    {
        std::filesystem::create_directories(m_root + "/International");
        std::ofstream(m_root + "/International/Locale") << text;
    }

    std::string m_root;
    std::list<ScopedEnv> m_env;
    std::string m_oldLocale;
};

std::u16string Info(LCID lcid, plat::LCTYPE type)
{
    std::u16string text;
    EXPECT_TRUE(plat::GetLocaleInfo(lcid, type, text)) << lcid;
    return text;
}

TEST_F(LocaleTest, TableGivesNamesAndCodePages)
{
    const struct {
        LCID lcid;
        const char16_t* language;
        const char16_t* country;
        const char16_t* ansi;
        const char16_t* oem;
    } cases[] = {
        {1033, u"English", u"United States", u"1252", u"437"},
        {1031, u"German", u"Germany", u"1252", u"850"},
        {0x10407, u"German", u"Germany", u"1252", u"850"},
        {2055, u"German", u"Switzerland", u"1252", u"850"},
        {1036, u"French", u"France", u"1252", u"850"},
        {3082, u"Spanish", u"Spain", u"1252", u"850"},
        {1040, u"Italian", u"Italy", u"1252", u"850"},
        {1041, u"Japanese", u"Japan", u"932", u"932"},
        {2052, u"Chinese", u"People's Republic of China", u"936", u"936"},
        {1043, u"Dutch", u"Netherlands", u"1252", u"850"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Info(c.lcid, plat::LOCALE_SENGLANGUAGE), c.language);
        EXPECT_EQ(Info(c.lcid, plat::LOCALE_SENGCOUNTRY), c.country);
        EXPECT_EQ(Info(c.lcid, plat::LOCALE_IDEFAULTANSICODEPAGE), c.ansi);
        EXPECT_EQ(Info(c.lcid, plat::LOCALE_IDEFAULTCODEPAGE), c.oem);
    }
    std::u16string text;
    EXPECT_FALSE(plat::GetLocaleInfo(1049, plat::LOCALE_SENGLANGUAGE, text));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(plat::GetLocaleInfo(1033, 0x1234, text));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_FLAGS);
    plat::testing::InjectFailure(plat::testing::NlsCall::GetLocaleInfo, ERROR_OUTOFMEMORY);
    EXPECT_FALSE(plat::GetLocaleInfo(1033, plat::LOCALE_SENGLANGUAGE, text));
    EXPECT_EQ(plat::GetLastError(), ERROR_OUTOFMEMORY);
}

TEST_F(LocaleTest, UserDefaultComesFromTheEnvironmentThenTheMachineSettings)
{
    EXPECT_EQ(plat::GetUserDefaultLCID(), 0u);
    WriteMachineLocale("0x0407\n");
    EXPECT_EQ(plat::GetSystemDefaultLCID(), 1031u);
    EXPECT_EQ(plat::GetUserDefaultLCID(), 1031u);
    EXPECT_EQ(plat::ConvertDefaultLocale(plat::LOCALE_USER_DEFAULT), 1031u);
    {
        ScopedEnv lang("LANG", "de_CH.UTF-8");
        EXPECT_EQ(plat::GetUserDefaultLCID(), 2055u);
        ScopedEnv all("LC_ALL", "ja");
        EXPECT_EQ(plat::GetUserDefaultLCID(), 1041u);
    }
    {
        ScopedEnv lang("LANG", "C.UTF-8");
        EXPECT_EQ(plat::GetUserDefaultLCID(), 1031u);
    }
    WriteMachineLocale("2055");
    EXPECT_EQ(plat::GetUserDefaultLCID(), 2055u);
    for (const char* bad : {"", "German", "0x", "0x100000", "12a"}) {
        WriteMachineLocale(bad);
        EXPECT_EQ(plat::GetSystemDefaultLCID(), 0u) << bad;
    }
}

TEST_F(LocaleTest, MachineSettingsFileThatIsRefusedOrDamagedCountsAsAbsentAndIsToldOnce)
{
    const std::string file = plat::MachineLocaleFile();
    // Just under the cap it is read.
    WriteMachineLocale("1031" + std::string(plat::kMaxMachineLocaleBytes - 5, ' ') + "\n");
    EXPECT_EQ(plat::GetSystemDefaultLCID(), 1031u);
    EXPECT_EQ(plat::TakeMachineLocaleProblem(), "");

    plat::testing::HostileFiles hostile;
    for (const auto kind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(plat::testing::HostileName(kind));
        plat::testing::ResetNls();
        hostile.Put(file, kind, plat::kMaxMachineLocaleBytes);
        // A FIFO would hang a plain read; a link would be followed.
        EXPECT_EQ(plat::GetSystemDefaultLCID(), 0u);
        EXPECT_EQ(plat::GetUserDefaultLCID(), 0u);
        const std::string problem = plat::TakeMachineLocaleProblem();
        EXPECT_NE(problem.find(file), std::string::npos) << problem;
        EXPECT_NE(problem.find(plat::testing::RefusalReasonOf(kind)), std::string::npos) << problem;
        EXPECT_EQ(plat::TakeMachineLocaleProblem(), "");
        EXPECT_TRUE(hostile.StillThere(file, kind, plat::kMaxMachineLocaleBytes));
    }
    EXPECT_TRUE(hostile.OutsideUntouched());

    std::filesystem::remove_all(file);
    plat::testing::ResetNls();
    WriteMachineLocale("German\n");
    EXPECT_EQ(plat::GetSystemDefaultLCID(), 0u);
    EXPECT_EQ(plat::GetSystemDefaultLCID(), 0u);
    const std::string problem = plat::TakeMachineLocaleProblem();
    EXPECT_NE(problem.find(file), std::string::npos) << problem;
    EXPECT_NE(problem.find("no locale identifier"), std::string::npos) << problem;
    EXPECT_EQ(plat::TakeMachineLocaleProblem(), "");
    // A missing file is the ordinary case: nothing to tell.
    std::filesystem::remove_all(file);
    plat::testing::ResetNls();
    EXPECT_EQ(plat::GetSystemDefaultLCID(), 0u);
    EXPECT_EQ(plat::TakeMachineLocaleProblem(), "");
}

TEST_F(LocaleTest, ConvertDefaultLocaleAndThreadLocale)
{
    EXPECT_EQ(plat::ConvertDefaultLocale(0x07), 1031u); // neutral German
    EXPECT_EQ(plat::ConvertDefaultLocale(0x10407), 0x10407u);
    EXPECT_EQ(plat::ConvertDefaultLocale(2055), 2055u);

    EXPECT_TRUE(plat::SetThreadLocale(2055));
    EXPECT_EQ(plat::GetThreadLocale(), 2055u);
    EXPECT_FALSE(plat::SetThreadLocale(1049));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(plat::GetThreadLocale(), 2055u);
    plat::testing::InjectFailure(plat::testing::NlsCall::SetThreadLocale, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(plat::SetThreadLocale(1033));
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(LocaleTest, CrtLocaleNamesMapToGlibcNames)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(plat::CrtLocaleCandidates(u"English_United States.1252"), (V{"en_US.UTF-8", "C.UTF-8"}));
    EXPECT_EQ(plat::CrtLocaleCandidates(u"english"), (V{"en_US.UTF-8", "C.UTF-8"}));
    EXPECT_EQ(plat::CrtLocaleCandidates(u"German_Switzerland.1252"), (V{"de_CH.UTF-8"}));
    EXPECT_EQ(plat::CrtLocaleCandidates(u"German_Switzerland"), (V{"de_CH.UTF-8"}));
    EXPECT_EQ(plat::CrtLocaleCandidates(u"C"), (V{"C"}));
    EXPECT_EQ(plat::CrtLocaleCandidates(u""), V{});

    // C.UTF-8 ships with every glibc; en_US may or may not be installed.
    plat::testing::RefuseCrtLocales({"en_US.UTF-8"});
    ASSERT_TRUE(plat::SetCrtLocale(u"English_United States.1252"));
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C.UTF-8");
    locale_t loc = plat::CreateCrtLocale(u"English");
    EXPECT_NE(loc, static_cast<locale_t>(0));
    if (loc) ::freelocale(loc);

    plat::testing::RefuseCrtLocales({"en_US.UTF-8", "C.UTF-8"});
    EXPECT_FALSE(plat::SetCrtLocale(u"English_United States.1252"));
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C.UTF-8");
    EXPECT_EQ(plat::CreateCrtLocale(u"English"), static_cast<locale_t>(0));
    EXPECT_FALSE(plat::SetCrtLocale(u"Klingon_Qo'noS.1252"));
}

TEST_F(LocaleTest, WeekAndTimeDataComeFromTheTable)
{
    struct Case {
        LCID lcid;
        const char16_t* firstDay;
        const char16_t* picture;
        const char16_t* morning;   // 10:05:09 without seconds
        const char16_t* afternoon; // 22:05:09 with seconds
    };
    const Case cases[] = {
        {1033, u"6", u"h:mm:ss tt", u"10:05 AM", u"10:05:09 PM"},
        {1031, u"0", u"HH:mm:ss", u"10:05", u"22:05:09"},
        {3082, u"0", u"H:mm:ss", u"10:05", u"22:05:09"},
        {1028, u"6", u"tt hh:mm:ss", u"\u4E0A\u5348 10:05", u"\u4E0B\u5348 10:05:09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lcid);
        std::u16string text;
        ASSERT_TRUE(plat::GetLocaleInfo(c.lcid, plat::LOCALE_IFIRSTDAYOFWEEK, text));
        EXPECT_EQ(text, c.firstDay);
        ASSERT_TRUE(plat::GetLocaleInfo(c.lcid, plat::LOCALE_STIMEFORMAT, text));
        EXPECT_EQ(text, c.picture);
        SYSTEMTIME t;
        t.wHour = 10, t.wMinute = 5, t.wSecond = 9;
        ASSERT_TRUE(plat::GetTimeFormat(c.lcid, plat::TIME_NOSECONDS, t, text));
        EXPECT_EQ(text, c.morning);
        t.wHour = 22;
        ASSERT_TRUE(plat::GetTimeFormat(c.lcid, 0, t, text));
        EXPECT_EQ(text, c.afternoon);
    }

    // Midnight and noon on a 12-hour clock.
    SYSTEMTIME t;
    std::u16string text;
    ASSERT_TRUE(plat::GetTimeFormat(1033, plat::TIME_NOSECONDS, t, text));
    EXPECT_EQ(text, u"12:00 AM");
    t.wHour = 12;
    ASSERT_TRUE(plat::GetTimeFormat(1033, plat::TIME_NOSECONDS, t, text));
    EXPECT_EQ(text, u"12:00 PM");

    t.wHour = 24;
    EXPECT_FALSE(plat::GetTimeFormat(1033, 0, t, text));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    t.wHour = 23;
    EXPECT_FALSE(plat::GetTimeFormat(1033, 0x4, t, text));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_FALSE(plat::GetTimeFormat(0x0C0C0, 0, t, text));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
