#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/IntlHelper/CultureHelper.h"
#include "common/IntlHelper/MutexLock.h"
#include "common/IntlHelper/WindowsLocaleTag.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/nls/Locale.h"

namespace {

const std::u16string kNotFound = u"The specified resource name cannot be found in the image file.";

// The service's table as compiled in, with its file in "<root>/bin".
class CultureHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldLocale = std::setlocale(LC_ALL, nullptr);
        plat::testing::SetModuleFileName(&m_module, plat::Utf8ToUtf16(m_root.Join("bin/KestrovaQX")));
        CCultureHelper::ResetInstanceForTesting([this] { return m_defaultTag; });
    }
    void TearDown() override
    {
        CCultureHelper::ResetInstanceForTesting();
        plat::testing::ResetResources();
        plat::testing::ResetNls();
        std::setlocale(LC_ALL, m_oldLocale.c_str());
    }
    void WriteSatellite(const std::string& relative, const std::string& content)
    {
        std::filesystem::path p = m_root.Join(relative);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    testsupport::ScopedStateRoot m_root;
    testsupport::ScopedLogCapture m_log;
    std::vector<plat::StringTableEntry> m_strings{{100, u"Hello {0:%s}"}, {101, u"{1:%s} {0:%s}"}};
    plat::ResourceModule m_module{"KestrovaQX", m_strings};
    CWindowsLocaleTag m_german{1031};
    CWindowsLocaleTag m_swiss{2055};
    CLocaleTag* m_defaultTag = &m_german;
    std::string m_oldLocale;
};

TEST_F(CultureHelperTest, GetInstanceBeforeInitInstanceRaises)
{
    EXPECT_THROW(CCultureHelper::GetInstance(), CQuorlanException);
    EXPECT_TRUE(m_log->Contains("Failed sanity test \"CCultureHelper::InitInstance needs to be called before before "
                                "calling GetInstance\""));

    CCultureHelper& helper = CCultureHelper::InitInstance(&m_module, &m_swiss);
    EXPECT_EQ(&CCultureHelper::GetInstance(), &helper);
    EXPECT_EQ(helper.GetLocaleTag(), &m_swiss);
    EXPECT_EQ(plat::GetThreadLocale(), 2055u);

    // A second InitInstance changes nothing.
    CCultureHelper::InitInstance(nullptr, &m_german);
    EXPECT_EQ(helper.GetLocaleTag(), &m_swiss);
    EXPECT_EQ(helper.GetModule(), &m_module);
}

TEST_F(CultureHelperTest, StringsFormatWithReorderedInsertsAndMissingIdsGiveTheSystemText)
{
    CCultureHelper helper([this] { return m_defaultTag; });
    helper.Init(&m_module, &m_swiss); // no satellite for 2055
    EXPECT_EQ(helper.GetString(100, u"world"), u"Hello world");
    EXPECT_EQ(helper.GetString(101, u"a", u"b"), u"b a");
    EXPECT_EQ(helper.GetString(999), kNotFound);
    try {
        helper.GetStringFromModule(1, 100, u"x");
        FAIL();
    } catch (const CIntlHelperException& e) {
        EXPECT_EQ(e.GetMessage(), u"String resource does not exist");
        EXPECT_EQ(e.GetCode(), kIntlResourceMissing);
    }
    // A malformed resource string is the caller's error, raised as such.
    EXPECT_THROW(helper.GetString(100), CIntlHelperException);
}

TEST_F(CultureHelperTest, SatelliteOfTheLocaleBeatsTheBuiltInStrings)
{
    WriteSatellite("bin/1031/KestrovaQX.strings", "# German\n100\tHallo {0:%s}\n");
    CCultureHelper helper([this] { return m_defaultTag; });
    helper.Init(&m_module, nullptr); // the user default, German (Germany)
    EXPECT_EQ(helper.GetLocaleTag(), &m_german);
    EXPECT_EQ(helper.GetString(100, u"Welt"), u"Hallo Welt");
    // The satellite replaces the table: an id it lacks is missing.
    EXPECT_EQ(helper.GetString(101, u"a", u"b"), kNotFound);

    // Another locale, or a satellite that cannot be read, leaves the built-in table.
    CCultureHelper swiss([this] { return m_defaultTag; });
    swiss.Init(&m_module, &m_swiss);
    EXPECT_EQ(swiss.GetString(100, u"Welt"), u"Hello Welt");

    WriteSatellite("bin/1036/KestrovaQX.strings", "100 Bonjour\n");
    CWindowsLocaleTag french(1036);
    CCultureHelper broken([this] { return m_defaultTag; });
    broken.Init(&m_module, &french);
    EXPECT_EQ(broken.GetString(100, u"monde"), u"Hello monde");
    EXPECT_TRUE(m_log->Contains("1036/KestrovaQX.strings' cannot be used"));
}

TEST_F(CultureHelperTest, ModuleFileNameFailureRaises)
{
    plat::testing::FailGetModuleFileName(ERROR_ACCESS_DENIED);
    CCultureHelper helper([this] { return m_defaultTag; });
    helper.Init(&m_module, &m_swiss);
    try {
        helper.GetString(100, u"x");
        FAIL();
    } catch (const CIntlHelperException& e) {
        EXPECT_EQ(e.GetMessage(), u"Could not get module file name");
        EXPECT_EQ(e.GetCode(), kIntlModuleNameFailed);
    }
}

TEST_F(CultureHelperTest, RefusedDefaultLocaleIsNamedAndTheLocaleKept)
{
    std::setlocale(LC_ALL, "C");
    plat::testing::RefuseCrtLocales({"de_DE.UTF-8"});
    CCultureHelper helper([this] { return m_defaultTag; });
    helper.Init(&m_module, nullptr);
    EXPECT_TRUE(m_log->Contains("_tsetlocale() failed for default locale 'German_Germany.1252'"));
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(helper.GetLocaleTag(), &m_german);
}

TEST_F(CultureHelperTest, RefusedChosenLocaleFallsBackToDefaultThenEnglish)
{
    std::setlocale(LC_ALL, "C");
    plat::testing::RefuseCrtLocales({"de_CH.UTF-8", "de_DE.UTF-8", "en_US.UTF-8"});
    CCultureHelper helper([this] { return m_defaultTag; });
    helper.Init(&m_module, &m_swiss);
    EXPECT_TRUE(m_log->Contains("_tsetlocale() failed; using locale 'German_Germany.1252' for date and number formatting"));
    EXPECT_TRUE(
        m_log->Contains("_tsetlocale() failed; using locale 'English_United States.1252' for date and number formatting"));
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C.UTF-8");
    // The chosen tag stays the helper's tag.
    EXPECT_EQ(helper.GetLocaleTag(), &m_swiss);
    EXPECT_FALSE(m_log->Contains("default program locale will be used"));

    std::setlocale(LC_ALL, "C");
    plat::testing::RefuseCrtLocales({"de_CH.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "C.UTF-8"});
    CCultureHelper none([this] { return m_defaultTag; });
    none.Init(&m_module, &m_swiss);
    EXPECT_TRUE(m_log->Contains(
        "_tsetlocale() failed; default program locale will be used for date and number formatting"));
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

TEST_F(CultureHelperTest, NoDefaultLocaleMeansEnglish)
{
    m_defaultTag = nullptr;
    CCultureHelper helper([this] { return m_defaultTag; });
    helper.Init(&m_module, nullptr);
    EXPECT_TRUE(m_log->Contains("Could not get default machine locale; defaulting to English (US)"));
    ASSERT_NE(helper.GetLocaleTag(), nullptr);
    EXPECT_EQ(helper.GetLocaleTag()->GetTag(), u"1033");
    EXPECT_EQ(plat::GetThreadLocale(), 1033u);
}

TEST_F(CultureHelperTest, FormatTextAndTheProcessWideResourceString)
{
    CCultureHelper& helper = CCultureHelper::InitInstance(&m_module, &m_swiss);
    EXPECT_EQ(helper.FormatText(u"{1:%d} of {0:%s}", u"ten", 3), u"3 of ten");
    EXPECT_EQ(helper.FormatText(u"plain"), u"plain");
    EXPECT_THROW(helper.FormatText(u"{0:%s} and {1:%s}", u"one"), CIntlHelperException); // an insert without its argument
    EXPECT_EQ(GetResourceString(101, u"a", u"b"), u"b a");
}

TEST_F(CultureHelperTest, ResourceModulesAddedFromTwoThreadsGetTheirOwnIndexes)
{
    CCultureHelper helper([this] { return m_defaultTag; });
    testsupport::ScopedLogCapture quiet;
    EXPECT_THROW(helper.GetResourceModule(0), CQuorlanException);
    EXPECT_TRUE(quiet->Contains("m_pstringResources is null during call to CCultureHelper::GetResourceModule"));
    helper.Init(&m_module, &m_german);
    EXPECT_EQ(helper.GetResourceModule(0), &m_module); // no satellite for the program

    std::vector<plat::StringTableEntry> pageStrings{{7, u"Page {0:%s}"}};
    plat::ResourceModule page{"VrexProperties", pageStrings};
    plat::ResourceModule status{"KestrovaStatus", pageStrings};
    plat::testing::SetModuleFileName(&page, plat::Utf8ToUtf16(m_root.Join("bin/VrexProperties")));
    plat::testing::SetModuleFileName(&status, plat::Utf8ToUtf16(m_root.Join("bin/KestrovaStatus")));
    WriteSatellite("bin/1031/VrexProperties.strings", "7\tSeite {0:%s}\n");

    std::int64_t pageIndex = -1, statusIndex = -1;
    {
        std::jthread a([&] { pageIndex = helper.AddResourceModule(&page, u"1031"); });
        std::jthread b([&] { statusIndex = helper.AddResourceModule(&status, u"1031"); });
    }
    EXPECT_EQ(std::min(pageIndex, statusIndex), 1);
    EXPECT_EQ(std::max(pageIndex, statusIndex), 2);
    EXPECT_EQ(helper.GetStringFromModule(static_cast<std::size_t>(pageIndex), 7, u"1"), u"Seite 1");
    EXPECT_EQ(helper.GetStringFromModule(static_cast<std::size_t>(statusIndex), 7, u"1"), u"Page 1");
    EXPECT_NE(helper.GetResourceModule(static_cast<std::size_t>(pageIndex)), &page); // the satellite
    EXPECT_EQ(helper.GetResourceModule(static_cast<std::size_t>(statusIndex)), &status);
    EXPECT_THROW(helper.GetResourceModule(3), CQuorlanException);
}

// A guard whose wait fails as a mutex's lock() can (too many recursive holds).
struct FailingGuard {
    bool fail = false;
    int held = 0;
    void lock()
    {
        if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++held;
    }
    void unlock() { --held; }
};

TEST(MutexLockTest, AFailedWaitRaisesCodeOneWithTheSystemTextAndHoldsNothing)
{
    FailingGuard guard;
    {
        CMutexLock lock(guard);
        EXPECT_EQ(guard.held, 1);
    }
    EXPECT_EQ(guard.held, 0);
    guard.fail = true;
    try {
        CMutexLock lock(guard);
        FAIL() << "the wait did not fail";
    } catch (const CIntlHelperException& e) {
        EXPECT_EQ(e.GetCode(), 1);
        EXPECT_EQ(e.GetMessage(),
                  plat::Utf8ToUtf16(std::make_error_code(std::errc::resource_unavailable_try_again).message()));
    }
    EXPECT_EQ(guard.held, 0);
}

} // namespace
