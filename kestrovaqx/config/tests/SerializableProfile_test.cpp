#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/SerializableProfile.h"
#include "kestrovaqx/config/TimeOfDay.h"

using testing::HasSubstr;
using testsupport::ScopedLogCapture;

namespace {

using Blob = std::vector<std::uint8_t>;

constexpr std::size_t kTask = ProfileTaskSettings::kRecordSize;
constexpr std::size_t kScheme = ProfileSchemeRecord::kSize;

// Little-endian reads and writes at explicit offsets, independent of the code under test.
std::uint32_t Get32(const Blob& b, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}
void Put32(Blob& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}
std::u16string GetText(const Blob& b, std::size_t at, std::size_t units)
{
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(b.at(at + 2 * i) | (b.at(at + 2 * i + 1) << 8)));
    return text;
}

FILETIME At(int hour, int minute, int second)
{
    FILETIME ft = 0;
    TimeOfDayToFileTime(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                        static_cast<std::uint8_t>(second), ft);
    return ft;
}

ProfileTaskSettings RebootTask()
{
    ProfileTaskSettings t;
    t.Kind = ProfileTaskSettings::SetPowerState;
    t.WakeClientForChange = ProfileTaskSettings::DoNotWakeForChange;
    t.TimeOfDay = At(22, 30, 0);
    t.DaysOfWeek = ProfileTaskSettings::Monday | ProfileTaskSettings::Friday;
    t.UseCustomSchemeIfAllowed = 1;
    t.SchemeId = 7;
    t.AllowUserSkip = 1;
    t.AllowUserDelay = 1;
    t.CloseAllApps = 1;
    t.MaxDelayHours = 3;
    t.MessageDisplayMinutes = 10;
    t.PowerState = ProfileTaskSettings::Reboot;
    t.Message = u"Good night";
    return t;
}

CQuorlanPowerScheme NightScheme(std::u16string name)
{
    CQuorlanPowerScheme s;
    s.Id = 12;
    s.Name = std::move(name);
    s.Guid = *CSchemeGuid::FromString(u"{381B4222-F694-41F0-9685-FF5BB260DF2E}");
    s.PluggedIn.StandbyAfter = 1800;
    s.PluggedIn.MonitorsOffAfter = 600;
    s.PluggedIn.DisksOffAfter = -1;
    s.PluggedIn.HibernateAfter = 0;
    s.Batteries.StandbyAfter = 300;
    s.Batteries.MonitorsOffAfter = 120;
    s.Batteries.DisksOffAfter = 240;
    s.Batteries.HibernateAfter = 3600;
    return s;
}

CProfileSettings OneTaskOneScheme()
{
    CProfileSettings p(4);
    p.SetDescription(u"B\u00fcro");
    p.SetShowTaskBarIcon(true);
    p.SetRequirePasswordOnWake(true);
    p.SetTasks({RebootTask()});
    p.SetSchemes(std::vector<CQuorlanPowerScheme>{NightScheme(u"Night")});
    return p;
}

// The blob of OneTaskOneScheme: a 4-unit description puts the task count at 23,
// the task at 27, the scheme count at 1131 and the scheme at 1135.
constexpr std::size_t kTaskCountAt = 23;
constexpr std::size_t kSchemeCountAt = 27 + kTask;
constexpr std::size_t kSchemeAt = kSchemeCountAt + 4;

std::string LastLine(ScopedLogCapture& capture)
{
    const auto lines = capture->Messages();
    return lines.empty() ? std::string() : lines.back();
}

TEST(SerializableProfile, EmptyProfileIsTwentyThreeBytes)
{
    const CSerializableProfile empty{CProfileSettings(3)};
    EXPECT_EQ(empty.GetSize(), 15u);
    const Blob expected = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(empty.Serialize(), expected);

    CSerializableProfile read;
    read.Description = u"old";
    read.Deserialize(expected);
    EXPECT_EQ(read.Description, u"");
    EXPECT_TRUE(read.Tasks.empty());
    EXPECT_TRUE(read.Schemes.empty());
}

TEST(SerializableProfile, RoundTripWithOneTaskAndOneScheme)
{
    const CSerializableProfile written{OneTaskOneScheme()};
    const Blob blob = written.Serialize();
    ASSERT_EQ(blob.size(), 8 + written.GetSize());
    ASSERT_EQ(blob.size(), 23 + 2 * 4 + kTask + kScheme);

    // The flags, the counts and the scheme record at their offsets.
    EXPECT_EQ(GetText(blob, 12, 4), u"B\u00fcro");
    EXPECT_EQ((Blob{blob[20], blob[21], blob[22]}), (Blob{1, 0, 1}));
    EXPECT_EQ(Get32(blob, kTaskCountAt), 1u);
    EXPECT_EQ(Get32(blob, kSchemeCountAt), 1u);
    EXPECT_EQ(Get32(blob, kSchemeAt), 12u);
    EXPECT_EQ(GetText(blob, kSchemeAt + 4, 32), std::u16string(u"Night") + std::u16string(27, u'\0'));
    const std::uint32_t values[] = {1800, 600, 0xFFFFFFFF, 0, 300, 120, 240, 3600};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(Get32(blob, kSchemeAt + 68 + 4 * i), values[i]) << "value " << i;
    EXPECT_EQ(Blob(blob.begin() + kSchemeAt + 100, blob.begin() + kSchemeAt + 224), Blob(124, 0));
    EXPECT_EQ(Blob(blob.begin() + kSchemeAt + 224, blob.end()),
              (Blob{0x22, 0x42, 0x1B, 0x38, 0x94, 0xF6, 0xF0, 0x41, 0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}));

    CSerializableProfile read;
    read.Deserialize(blob);
    EXPECT_EQ(read.Description, written.Description);
    EXPECT_TRUE(read.ShowTaskBarIcon);
    EXPECT_FALSE(read.AllowCustomScheme);
    EXPECT_TRUE(read.RequirePasswordOnWake);
    EXPECT_EQ(read.Tasks, written.Tasks);
    EXPECT_EQ(read.Schemes, written.Schemes);
    EXPECT_EQ(read.Serialize(), blob);
}

TEST(SerializableProfile, ReaderClearsSecondsOfTaskTimes)
{
    CSerializableProfile written{OneTaskOneScheme()};
    written.Tasks[0].TimeOfDay = At(22, 30, 42) + 1234567; // and a fraction of a second
    CSerializableProfile read;
    read.Deserialize(written.Serialize());
    ASSERT_EQ(read.Tasks.size(), 1u);
    EXPECT_EQ(read.Tasks[0].TimeOfDay, At(22, 30, 0));
}

TEST(SerializableProfile, LongSchemeNamesAreCutWithoutSplittingASurrogatePair)
{
    const std::u16string pair = u"\U0001F319"; // two units
    const struct {
        std::u16string name;
        std::u16string kept;
    } cases[] = {
        {std::u16string(31, u'a'), std::u16string(31, u'a')},
        {std::u16string(40, u'b'), std::u16string(31, u'b')},
        // Units 31 and 32 form a pair: the whole pair goes.
        {std::u16string(30, u'c') + pair + std::u16string(8, u'c'), std::u16string(30, u'c')},
        {std::u16string(29, u'd') + pair + std::u16string(9, u'd'), std::u16string(29, u'd') + pair},
    };
    for (const auto& c : cases) {
        CProfileSettings p;
        p.SetSchemes(std::vector<CQuorlanPowerScheme>{NightScheme(c.name)});
        const Blob blob = CSerializableProfile(p).Serialize();
        const std::size_t nameAt = 23 + 4;
        EXPECT_EQ(GetText(blob, nameAt, 32), c.kept + std::u16string(32 - c.kept.size(), u'\0'));
        CSerializableProfile read;
        read.Deserialize(blob);
        ASSERT_EQ(read.Schemes.size(), 1u);
        EXPECT_EQ(read.Schemes[0].Name, c.kept);
    }
}

// Each malformed blob raises the reader's text; what was read before the fault stays.
TEST(SerializableProfile, MalformedBlobsRaiseTheReadersTexts)
{
    const Blob good = CSerializableProfile{OneTaskOneScheme()}.Serialize();
    const std::string smaller = "The message is smaller than expected.";
    const std::string overflow = "Overflow converting types of different sizes";
    const auto with = [&](std::size_t at, std::uint32_t value, std::size_t extra = 0) {
        Blob b = good;
        Put32(b, at, value);
        b.insert(b.end(), extra, 0);
        return b;
    };
    const auto cut = [&](std::size_t size) { return Blob(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)); };
    Blob longer = good;
    longer.push_back(0);

    const struct {
        const char* what;
        Blob blob;
        std::string text;
        std::size_t tasksKept;
        std::size_t schemesKept = 0;
    } cases[] = {
        {"one extra byte", longer, "The buffer was larger than expected", 1, 1},
        {"cut in the description length", cut(11), smaller, 0},
        {"cut in the description", cut(15), smaller, 0},
        {"cut in the flags", cut(21), smaller, 0},
        {"cut in the task count", cut(kTaskCountAt + 2), smaller, 0},
        {"cut in the task", cut(kTaskCountAt + 4 + 500), smaller, 0},
        {"cut before the scheme count", cut(kSchemeCountAt), smaller, 1},
        {"cut in the scheme", cut(kSchemeAt + 239), smaller, 1},
        {"description length 2097145", with(8, 2097145), "String size out of range in protocol", 0},
        {"negative description length", with(8, 0xFFFFFFFF), "String size out of range in protocol", 0},
        {"description longer than the blob", with(8, 2097144), smaller, 0},
        // Hostile counts: an allocation for any of them would fail the sanitizer build.
        {"negative task count", with(kTaskCountAt, 0xFFFFFFFF), overflow, 0},
        {"huge task count", with(kTaskCountAt, 0x7FFFFFFF), smaller, 0},
        // 3890369 tasks are 80 bytes modulo 2^32: only a 64-bit product refuses them.
        {"task count overflowing 32 bits", with(kTaskCountAt, 3890369, 80), smaller, 0},
        {"negative scheme count", with(kSchemeCountAt, 0x80000000), overflow, 1},
        {"huge scheme count", with(kSchemeCountAt, 0x7FFFFFFF), smaller, 1},
        // 17895698 schemes are 224 bytes modulo 2^32.
        {"scheme count overflowing 32 bits", with(kSchemeCountAt, 17895698, 224), smaller, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture capture;
        CSerializableProfile read;
        EXPECT_THROW(read.Deserialize(c.blob), CQuorlanException);
        EXPECT_THAT(LastLine(capture), HasSubstr(c.text));
        EXPECT_EQ(read.Tasks.size(), c.tasksKept);
        if (c.tasksKept != 0) {
            EXPECT_EQ(read.Tasks[0].Message, u"Good night");
        }
        EXPECT_EQ(read.Schemes.size(), c.schemesKept);
    }
}

TEST(SerializableProfile, WriterRefusesCountsBeyondThirtyTwoBits)
{
    ScopedLogCapture capture;
    EXPECT_EQ(CSerializableObject::ToInt32Count(0x7FFFFFFF), 0x7FFFFFFF);
    EXPECT_THROW(CSerializableObject::ToInt32Count(0x80000000u), CQuorlanException);
    EXPECT_THAT(LastLine(capture), HasSubstr("Overflow converting types of different sizes"));
}

TEST(SerializableProfile, BlobOfAnotherKindIsRefusedAndChangesNothing)
{
    ScopedLogCapture capture;
    CSerializableProfile read{OneTaskOneScheme()};
    Blob blob = CSerializableProfile{}.Serialize();
    Put32(blob, 0, 2);
    EXPECT_THROW(read.Deserialize(blob), CQuorlanException);
    EXPECT_THAT(LastLine(capture), HasSubstr("kind 2"));
    EXPECT_EQ(read.GetKind(), CSerializableProfile::kKind);
    EXPECT_EQ(read.Description, u"B\u00fcro");
    EXPECT_EQ(read.Tasks.size(), 1u);
    EXPECT_EQ(read.Schemes.size(), 1u);
}

TEST(SerializableProfile, BlobsTooShortToHoldABodyAreNotRead)
{
    CSerializableProfile read{OneTaskOneScheme()};
    // Shorter than kind and version: nothing at all is read.
    read.Deserialize(Blob{1, 0, 0, 0, 1, 0, 0});
    EXPECT_EQ(read.Tasks.size(), 1u);
    // A body of two bytes: the lists are emptied, nothing else is read.
    read.Deserialize(Blob{1, 0, 0, 0, 1, 0, 0, 0, 9, 9});
    EXPECT_TRUE(read.Tasks.empty());
    EXPECT_TRUE(read.Schemes.empty());
    EXPECT_EQ(read.Description, u"B\u00fcro");
}

} // namespace
