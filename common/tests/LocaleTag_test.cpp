#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "common/IntlHelper/WindowsLocaleTag.h"
#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "platform/base/WinError.h"
#include "platform/nls/Locale.h"

namespace {

class LocaleTagTest : public ::testing::Test {
protected:
    void TearDown() override { plat::testing::ResetNls(); }
    testsupport::ScopedLogCapture m_log;
};

std::vector<std::u16string> Chain(const CLocaleTag& tag)
{
    std::vector<std::u16string> out;
    for (const CLocaleTag* p = tag.GetParent(); p; p = p->GetParent()) out.push_back(p->GetTag());
    return out;
}

TEST_F(LocaleTagTest, TagsNamesCodePagesAndParents)
{
    using Chain_ = std::vector<std::u16string>;
    const struct {
        LCID lcid;
        const char16_t* tag;
        const char16_t* name;
        std::uint32_t codePage;
        Chain_ parents;
    } cases[] = {
        {1033, u"1033", u"English_United States.1252", 1252, {}},
        {1031, u"1031", u"German_Germany.1252", 1252, {}},
        {2055, u"2055", u"German_Switzerland.1252", 1252, {u"1031"}},
        {0x10407, u"66567", u"German_Germany.1252", 1252, {u"1031"}},       // phone-book sort
        {0x20804, u"133124", u"Chinese_People's Republic of China.936", 936, {u"2052", u"1028"}},
        {1036, u"1036", u"French_France.1252", 1252, {}},
        {3082, u"3082", u"Spanish_Spain.1252", 1252, {u"1034"}},
        {1040, u"1040", u"Italian_Italy.1252", 1252, {}},
        {1041, u"1041", u"Japanese_Japan.932", 932, {}},
        {0x40411, u"263185", u"Japanese_Japan.932", 932, {u"1041"}},
        {1043, u"1043", u"Dutch_Netherlands.1252", 1252, {}},
    };
    for (const auto& c : cases) {
        CWindowsLocaleTag tag(c.lcid);
        EXPECT_EQ(tag.GetLCID(), c.lcid);
        EXPECT_EQ(tag.GetTag(), c.tag);
        EXPECT_EQ(tag.GetCLocaleString(), c.name);
        EXPECT_EQ(tag.GetCodePage(), c.codePage);
        EXPECT_EQ(Chain(tag), c.parents) << c.lcid;
        EXPECT_NE(tag.GetCLocale(), static_cast<locale_t>(0));
    }
    EXPECT_FALSE(m_log->Contains("GetLocaleInfo"));
}

TEST_F(LocaleTagTest, UnknownLcidGivesCAndLogsTheFailure)
{
    CWindowsLocaleTag tag(1049);
    EXPECT_EQ(tag.GetCLocaleString(), u"C");
    EXPECT_EQ(tag.GetCodePage(), 0u);
    EXPECT_EQ(tag.GetParent(), nullptr);
    EXPECT_NE(tag.GetCLocale(), static_cast<locale_t>(0));
    EXPECT_TRUE(m_log->Contains("Call to GetLocaleInfo failed with \"The parameter is incorrect.\" (87)"));

    // The run-time refusing every name still leaves a usable locale object.
    plat::testing::RefuseCrtLocales({"de_DE.UTF-8", "en_US.UTF-8", "C.UTF-8"});
    CWindowsLocaleTag german(1031);
    EXPECT_NE(german.GetCLocale(), static_cast<locale_t>(0));
}

TEST_F(LocaleTagTest, UpdateThreadLocaleLogsAFailureWithoutRaising)
{
    CWindowsLocaleTag tag(2055);
    tag.UpdateThreadLocale();
    EXPECT_EQ(plat::GetThreadLocale(), 2055u);
    plat::testing::InjectFailure(plat::testing::NlsCall::SetThreadLocale, ERROR_ACCESS_DENIED);
    CWindowsLocaleTag other(1031);
    EXPECT_NO_THROW(other.UpdateThreadLocale());
    EXPECT_EQ(plat::GetThreadLocale(), 2055u);
    EXPECT_TRUE(m_log->Contains("Call to SetThreadLocale failed with \"Access is denied.\" (5)"));
}

// Counts the tags deleted, to see who owns whom.
class CountingTag : public CLocaleTag {
public:
    explicit CountingTag(int* deleted) : m_deleted(deleted) {}
    ~CountingTag() override { ++*m_deleted; }
    void UpdateThreadLocale() override {}

private:
    int* m_deleted;
};

TEST_F(LocaleTagTest, ATagOwnsItsParentChain)
{
    int deleted = 0;
    {
        CountingTag child(&deleted);
        auto parent = std::make_unique<CountingTag>(&deleted);
        parent->SetParent(std::make_unique<CountingTag>(&deleted));
        CLocaleTag* raw = parent.get();
        child.SetParent(std::move(parent));
        child.SetParent(std::unique_ptr<CLocaleTag>(raw)); // the same parent again: kept
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(child.GetParent(), raw);
        child.SetParent(std::make_unique<CountingTag>(&deleted)); // replaced: the old chain goes
        EXPECT_EQ(deleted, 2);
    }
    EXPECT_EQ(deleted, 4);
}

TEST_F(LocaleTagTest, ProcessWideTagsAreBuiltOnceAcrossThreads)
{
    ::setenv("LC_ALL", "de_CH.UTF-8", 1);
    std::vector<CWindowsLocaleTag*> seen(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = CWindowsLocaleTag::GetUserDefaultTag(); });
    }
    ::unsetenv("LC_ALL");
    ASSERT_NE(seen[0], nullptr);
    for (auto* tag : seen) EXPECT_EQ(tag, seen[0]);
    EXPECT_EQ(seen[0]->GetLCID(), 2055u);
    EXPECT_EQ(CWindowsLocaleTag::GetUserDefaultTag(), seen[0]);
    EXPECT_EQ(CWindowsLocaleTag::GetFallbackTag(), CWindowsLocaleTag::GetEnglishUSTag());
    EXPECT_EQ(CWindowsLocaleTag::GetEnglishUSTag()->GetLCID(), 1033u);
}

TEST_F(LocaleTagTest, LocaleQueriesFirstWeekdayAndTimeOfDay)
{
    SYSTEMTIME t;
    t.wHour = 10, t.wMinute = 5, t.wSecond = 42;
    const std::tuple<LCID, std::int32_t, const char16_t*> cases[] = {
        {1033, 6, u"10:05 AM"}, {1031, 0, u"10:05"}, {2055, 0, u"10:05"}, {2058, 6, u"10:05 a. m."}};
    for (const auto& [lcid, firstDay, time] : cases) {
        SCOPED_TRACE(lcid);
        CWindowsLocaleTag tag(lcid);
        EXPECT_EQ(tag.GetFirstDayOfWeek(), firstDay);
        EXPECT_EQ(tag.FormatTime(t), time);
    }
    CWindowsLocaleTag us(1033);
    EXPECT_EQ(us.GetLocaleNumericInfo(plat::LOCALE_IDEFAULTANSICODEPAGE, 10), 1252);
    EXPECT_EQ(us.GetLocaleNumericInfo(plat::LOCALE_IDEFAULTANSICODEPAGE, 16), 0x1252);
    EXPECT_EQ(us.GetLocaleNumericInfo(plat::LOCALE_SENGLANGUAGE, 10), 0); // no number
    EXPECT_EQ(us.GetLocaleInfoW(plat::LOCALE_STIMEFORMAT), u"h:mm:ss tt");

    plat::testing::InjectFailure(plat::testing::NlsCall::GetLocaleInfo, ERROR_INVALID_PARAMETER);
    try {
        us.GetFirstDayOfWeek();
        ADD_FAILURE() << "a failed look-up must raise";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_THROW(us.FormatTime(t), COSException);
    EXPECT_TRUE(m_log->Contains("GetTimeFormat"));
    plat::testing::ResetNls();
    t.wHour = 25;
    EXPECT_THROW(us.FormatTime(t), COSException);
}

} // namespace
