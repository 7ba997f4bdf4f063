#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pelluvin/messages/SerializableAppProtSettings.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;

namespace {

using Blob = CSerializableAppProtSettings;

Body& Narrow(Body& body, std::string_view text) { return body.I32(static_cast<std::int32_t>(text.size())).Text(text); }

// Kind 2, version 1, the flag, list A with one value, list B with a title and a
// class, list C with one image.
Bytes FullBlob(std::int32_t flag)
{
    Body body;
    body.I32(2).I32(1).I32(flag).I32(1).I32(3);
    Narrow(body, "ignored").I32(2).I32(0);
    Narrow(body, "Untitled - Notepad").I32(5);
    Narrow(body, "Caf\xE9Window").I32(1);
    return Narrow(body, "backup.exe");
}

std::vector<std::u16string> Patterns(const CAppProtSettings& settings)
{
    std::vector<std::u16string> out;
    for (const auto& app : settings.GetApplications()) {
        for (const auto& p : app.GetWindowTitles()) out.push_back(u"title:" + p);
        for (const auto& p : app.GetWindowClasses()) out.push_back(u"class:" + p);
        for (const auto& p : app.GetExecutableImages()) out.push_back(u"image:" + p);
    }
    return out;
}

} // namespace

TEST(SerializableAppProtSettings, BlobReadsWritesAndConverts)
{
    const Bytes bytes = FullBlob(1);
    Blob blob;
    blob.Deserialize(bytes);
    EXPECT_EQ(blob.GetKind(), 2);
    EXPECT_EQ(blob.GetVersion(), 1);
    EXPECT_EQ(blob.ListA, (std::vector<Blob::NamedValue>{{3, "ignored"}}));
    EXPECT_EQ(blob.ListB, (std::vector<Blob::NamedValue>{{0, "Untitled - Notepad"}, {5, "Caf\xE9Window"}}));
    EXPECT_EQ(blob.ListC, (std::vector<std::string>{"backup.exe"}));
    EXPECT_EQ(blob.GetSize() + 8, bytes.size());
    EXPECT_EQ(blob.Serialize(), bytes);

    const CAppProtSettings settings = blob.ToAppProtSettings(12, true);
    EXPECT_EQ(settings.GetId(), 12);
    EXPECT_TRUE(settings.IsEnabled());
    // One application per name, list B first; a value other than 0 is a class.
    ASSERT_EQ(settings.GetApplications().size(), 3u);
    EXPECT_EQ(Patterns(settings),
              (std::vector<std::u16string>{u"title:UNTITLED - NOTEPAD", u"class:CAF\u00c9WINDOW", u"image:BACKUP.EXE"}));
    for (const auto& app : settings.GetApplications()) {
        EXPECT_EQ(app.GetProtectionAction(), settings.GetApplications()[0].GetProtectionAction());
    }
}

TEST(SerializableAppProtSettings, BlobTable)
{
    const std::string text255(255, 't');
    const std::string text256(256, 't');
    const Raised outOfRange{"String size out of range in protocol", "ReadString"};
    struct Case {
        const char* name;
        Bytes blob;
        Raised expected;
        std::size_t applications;
    };
    const Case cases[] = {
        {"flag 0 with names in every list", FullBlob(0), {}, 0},
        {"kind and version only", Body().I32(2).I32(1), {}, 0},
        {"list A text of 255 bytes", Narrow(Body().I32(2).I32(1).I32(1).I32(1).I32(0), text255).I32(0).I32(0), {}, 0},
        {"list B text of 255 bytes", Narrow(Body().I32(2).I32(1).I32(1).I32(0).I32(1).I32(0), text255).I32(0), {}, 1},
        {"list A text of 256 bytes", Narrow(Body().I32(2).I32(1).I32(1).I32(1).I32(0), text256).I32(0).I32(0), outOfRange, 0},
        {"list B text of 256 bytes", Narrow(Body().I32(2).I32(1).I32(1).I32(0).I32(1).I32(0), text256).I32(0), outOfRange, 0},
        {"negative list counts", Body().I32(2).I32(1).I32(1).I32(-1).I32(-5).I32(-1), {}, 0},
        {"four bytes after list C", Body(Body().Raw(FullBlob(1))).I32(0),
         {"The buffer was larger than expected", "CSerializableAppProtSettings::OnDeserialize"}, 0},
        {"list C count beyond the body", Body().I32(2).I32(1).I32(1).I32(0).I32(0).I32(0x7FFFFFFF).I32(1).Text("a"),
         {"The message is smaller than expected.", "ReadString"}, 0},
        {"body of two bytes", Body().I32(2).I32(1).U8(1).U8(0),
         {"The buffer was larger than expected", "CSerializableAppProtSettings::OnDeserialize"}, 0},
    };
    for (const auto& c : cases) {
        Blob blob;
        EXPECT_EQ(SanityFailure([&] { blob.Deserialize(c.blob); }), c.expected) << c.name;
        if (!c.expected.text.empty()) continue;
        EXPECT_EQ(blob.ToAppProtSettings(1, true).GetApplications().size(), c.applications) << c.name;
    }
    // The 8-byte blob keeps a fresh object's flag.
    Blob fresh;
    fresh.Deserialize(Body().I32(2).I32(1).Get());
    EXPECT_EQ(fresh.Flag, 1);
    EXPECT_TRUE(fresh.ListA.empty() && fresh.ListB.empty() && fresh.ListC.empty());
}
