#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/config/ClientConfig.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/WOLMsg.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;

namespace {

// A compressed body of the payload: C, U, the zlib stream.
Bytes Compressed(const Bytes& payload)
{
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    Bytes stream(size);
    EXPECT_EQ(compress(stream.data(), &size, payload.data(), static_cast<uLong>(payload.size())), Z_OK);
    stream.resize(size);
    return Body().I32(static_cast<std::int32_t>(size)).I32(static_cast<std::int32_t>(payload.size())).Raw(stream);
}

Bytes TextBody(std::u16string_view text) { return Compressed(Body().Units(text).Fill(2)); }

const char16_t kResult[] = u"<WakeupConfigResult>\n"
                           u"\t<StatusType>Warning</StatusType>\n"
                           u"\t<StatusError>Unknown Error</StatusError>\n"
                           u"\t<ResultText>NIC 2: a &lt;b&gt; &amp; c</ResultText>\n"
                           u"</WakeupConfigResult>\n";

const char16_t kWakeUp[] = u"<WakeUpSettings><SetNIC1>enable</SetNIC1><WakeByMouse>disable</WakeByMouse></WakeUpSettings>";

const char kConfiguration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ClientConfiguration>\n"
                              "<WakeUpSettings><WakeByKeyboard>enable</WakeByKeyboard></WakeUpSettings>\n"
                              "</ClientConfiguration>\n";

template <class T>
std::unique_ptr<T> Received(const Bytes& body)
{
    std::unique_ptr<CSMsg> message = CMessageFactory().CreateMsg(T::kType);
    Read(*message, body);
    return std::unique_ptr<T>(dynamic_cast<T*>(message.release()));
}

} // namespace

TEST(WOLAndConfigurationMsgs, GoldenBodiesReadAndWriteAlike)
{
    const GoldenCase cases[] = {
        {41, Body().I32(5).Wide(u"req").I32(1).Wide(u"10.0.0.2").Wide(u"00-11-22-33-44-55").I32(2).Wide(u"A").Wide(u"B").I32(30).U8(1),
         [](const CSMsg& m) {
             const auto& wol = dynamic_cast<const CWOLMsg&>(m);
             EXPECT_EQ(wol.SubType, CWOLMsg::WOL_CLUSTERINGBROADCAST);
             EXPECT_EQ(wol.GetText(), u"req");
             EXPECT_EQ(wol.Addresses, (std::vector<std::pair<std::u16string, std::u16string>>{{u"10.0.0.2", u"00-11-22-33-44-55"}}));
             EXPECT_EQ(wol.Names, (std::vector<std::u16string>{u"A", u"B"}));
             EXPECT_EQ(wol.WaitSeconds, 30);
             EXPECT_TRUE(wol.Flag);
         }},
        {51, Compressed(Body().Text("<Request/>")),
         [](const CSMsg& m) {
             EXPECT_EQ(Bytes(Body().Text("<Request/>")), Bytes(dynamic_cast<const CCIMInfoRequestMsg&>(m).GetUncompressed().begin(),
                                                             dynamic_cast<const CCIMInfoRequestMsg&>(m).GetUncompressed().end()));
         }},
        {52, TextBody(u"<Answer/>"),
         [](const CSMsg& m) { EXPECT_EQ(dynamic_cast<const CCIMInfoResponseMsg&>(m).GetText(), u"<Answer/>"); }},
        {53, TextBody(kWakeUp),
         [](const CSMsg& m) {
             CWakeUpSettings settings;
             settings.SetNIC3 = WakeUpChoice::Disable; // cleared before the text is read
             dynamic_cast<const CSetWakeupConfigMsg&>(m).ParseWakeUpSettings(settings);
             CWakeUpSettings expected;
             expected.SetNIC1 = WakeUpChoice::Enable;
             expected.WakeByMouse = WakeUpChoice::Disable;
             EXPECT_EQ(settings, expected);
         }},
        {54, TextBody(kResult),
         [](const CSMsg& m) { EXPECT_EQ(dynamic_cast<const CWakeupConfigResultMsg&>(m).GetText(), kResult); }},
        {55, Compressed(Body().Text(kConfiguration)),
         [](const CSMsg& m) {
             CClientConfig config;
             dynamic_cast<const CClientConfigurationMsg&>(m).ParseConfiguration(config);
             ASSERT_TRUE(config.WakeUp.has_value());
             EXPECT_EQ(config.WakeUp->WakeByKeyboard, WakeUpChoice::Enable);
         }},
    };
    ExpectGoldenBodies(cases);
}

TEST(WOLAndConfigurationMsgs, WakeOnLanBodiesKeepEveryField)
{
    CWOLMsg inProgress;
    inProgress.SubType = CWOLMsg::WOL_CLUSTERINGINPROGRESS;
    EXPECT_EQ(Serialized(inProgress), Bytes(Body().I32(12).I32(0).I32(0).I32(0).I32(0).U8(0)));

    // Counts of 0 or below read no item.
    auto negative = Received<CWOLMsg>(Body().I32(3).Wide(u"").I32(-4).I32(-1).I32(9).U8(0));
    EXPECT_TRUE(negative->Addresses.empty() && negative->Names.empty());
    EXPECT_EQ(negative->WaitSeconds, 9);

    const Raised smaller{"The message is smaller than expected.", "ReadBinary"};
    struct Case {
        const char* name;
        Bytes body;
        Raised expected;
    };
    const Case cases[] = {
        {"a byte left over", Body().I32(3).Wide(u"").I32(0).I32(0).I32(9).U8(0).U8(0),
         {"The message packet was larger than expected", "CWOLMsg::Deserialize"}},
        {"pairs beyond the body", Body().I32(3).Wide(u"").I32(0x7FFFFFFF).I32(0).I32(0).U8(0), smaller},
        {"a name past its count's room", Body().I32(3).Wide(u"").I32(0).I32(1).I32(5).Units(u"ab"), {"The message is smaller than expected.", "ReadString"}},
        {"no flag", Body().I32(3).Wide(u"").I32(0).I32(0).I32(9), smaller},
    };
    for (const auto& c : cases) {
        CWOLMsg message;
        EXPECT_EQ(SanityFailure([&] { Read(message, c.body); }), c.expected) << c.name;
        EXPECT_EQ(message.GetSize(), CWOLMsg().GetSize()) << c.name;
    }
}

TEST(WOLAndConfigurationMsgs, WakeUpResultWritesItsTextsAndReadsThemBack)
{
    CWakeupConfigResultMsg fresh;
    EXPECT_EQ(fresh.GetStatusType(), CWakeupConfigResultMsg::Success);
    EXPECT_EQ(fresh.GetStatusError(), CWakeupConfigResultMsg::NoError);

    CWakeupConfigResultMsg sent;
    sent.SetStatusType(7);
    sent.SetResultText(u"a<b");
    EXPECT_EQ(sent.GetText(), u"<WakeupConfigResult>\n\t<StatusType>Error</StatusType>\n\t<StatusError>No Error</StatusError>\n"
                              u"\t<ResultText>a&lt;b</ResultText>\n</WakeupConfigResult>\n");
    sent.SetStatusError(-1);
    auto received = Received<CWakeupConfigResultMsg>(Serialized(sent));
    received->DeserializeXML();
    EXPECT_EQ(received->GetStatusType(), CWakeupConfigResultMsg::Error);
    EXPECT_EQ(received->GetStatusError(), CWakeupConfigResultMsg::UnknownError);
    EXPECT_EQ(received->GetResultText(), u"a<b");

    auto golden = Received<CWakeupConfigResultMsg>(TextBody(kResult));
    golden->DeserializeXML();
    EXPECT_EQ(golden->GetStatusType(), CWakeupConfigResultMsg::Warning);
    EXPECT_EQ(golden->GetResultText(), u"NIC 2: a <b> & c");

    auto otherRoot = Received<CWakeupConfigResultMsg>(TextBody(u"<Result><StatusType>Warning</StatusType></Result>"));
    otherRoot->DeserializeXML();
    EXPECT_EQ(otherRoot->GetStatusType(), CWakeupConfigResultMsg::Success);
    EXPECT_EQ(otherRoot->GetStatusError(), CWakeupConfigResultMsg::NoError);
    EXPECT_EQ(otherRoot->GetResultText(), u"");

    testsupport::ScopedLogCapture capture;
    auto extra = Received<CWakeupConfigResultMsg>(
        TextBody(u"<WakeupConfigResult><Extra><StatusType>Warning</StatusType></Extra><StatusError>Untried</StatusError>"
                 u"</WakeupConfigResult>"));
    extra->DeserializeXML();
    EXPECT_TRUE(capture->Contains("Ignoring unexpected element Extra."));
    EXPECT_EQ(extra->GetStatusType(), CWakeupConfigResultMsg::Success);
    EXPECT_EQ(extra->GetStatusError(), CWakeupConfigResultMsg::Untried);
}

// A payload the readers refuse raises and leaves the caller's settings as they were.
TEST(WOLAndConfigurationMsgs, MalformedPayloadsApplyNothing)
{
    CClientConfig config;
    config.SetScript(u"kept", u"x");
    auto configuration = Received<CClientConfigurationMsg>(Compressed(Body().Text("<ClientConfiguration>\n<WakeUpSettings>")));
    EXPECT_EQ(SanityFailure([&] { configuration->ParseConfiguration(config); }).text, "Parse error at line 2=no element found");
    EXPECT_EQ(config.Scripts.size(), 1u);
    EXPECT_FALSE(config.WakeUp.has_value());

    CWakeUpSettings settings;
    settings.SetNIC2 = WakeUpChoice::Enable;
    const CWakeUpSettings before = settings;
    auto wakeUp = Received<CSetWakeupConfigMsg>(TextBody(u"<WakeUpSettings><SetNIC1>maybe</SetNIC1></WakeUpSettings>"));
    EXPECT_EQ(SanityFailure([&] { wakeUp->ParseWakeUpSettings(settings); }).text, "Unrecognized enumeration value of maybe");
    EXPECT_EQ(settings, before);
}

// The server's requests are refused over 1 MiB of payload, before anything is
// inflated; other compressed messages keep the general cap.
TEST(WOLAndConfigurationMsgs, RequestsOverTheirCapAreRefusedUninflated)
{
    constexpr std::int32_t kCap = CCompressedMsg::kMaxRequestUncompressedSize;
    // A text payload of `bytes` bytes: 'a' units and the closing NUL.
    const auto text = [](std::int32_t bytes) {
        return Compressed(Body().Units(std::u16string(static_cast<std::size_t>(bytes / 2 - 1), u'a')).Fill(2));
    };
    struct Case {
        const char* name;
        std::unique_ptr<CCompressedMsg> message;
        std::int32_t bytes;
        bool refused;
    };
    Case cases[] = {
        {"inventory request at the cap", std::make_unique<CCIMInfoRequestMsg>(), kCap, false},
        {"inventory request over it", std::make_unique<CCIMInfoRequestMsg>(), kCap + 2, true},
        {"wake-up settings at the cap", std::make_unique<CSetWakeupConfigMsg>(), kCap, false},
        {"wake-up settings over it", std::make_unique<CSetWakeupConfigMsg>(), kCap + 2, true},
        {"configuration at the cap", std::make_unique<CClientConfigurationMsg>(), kCap, false},
        {"configuration over it", std::make_unique<CClientConfigurationMsg>(), kCap + 2, true},
        {"inventory answer over it", std::make_unique<CCIMInfoResponseMsg>(), kCap + 2, false},
    };
    for (auto& c : cases) {
        const Bytes body = text(c.bytes);
        EXPECT_EQ(SanityFailure([&] { Read(*c.message, body); }), Raised{}) << c.name;
        EXPECT_EQ(c.message->GetRefusedSize(), c.refused ? c.bytes : 0) << c.name;
        EXPECT_EQ(c.message->GetUncompressed().size(), c.refused ? 0u : static_cast<std::size_t>(c.bytes)) << c.name;
        // A body read afterwards starts afresh.
        Read(*c.message, text(64));
        EXPECT_EQ(c.message->GetRefusedSize(), 0) << c.name;
    }
}
