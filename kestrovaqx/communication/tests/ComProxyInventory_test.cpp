// The inventory request over the wire: the scripted server sends type 51 to a
// proxy connected by hand and reads the answer (type 52).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <sstream>

#include "common/PropertyService.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "kestrovaqx/communication/testsupport/ScriptedServer.h"
#include "kestrovaqx/communication/tests/InventoryRig.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "pelluvin/messages/MessageFactory.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace {

using commtest::Bytes;
using commtest::FrameOf;
using commtest::ScriptedServer;

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

std::string ReadFile(const std::u16string& path)
{
    std::ifstream in(U8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes RequestFrame(const std::string& xml)
{
    CCIMInfoRequestMsg msg;
    msg.SetUncompressed(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    return FrameOf(msg);
}

std::string ClassRequest(const char* name, const char* ns)
{
    return std::string("<KestrovaInventory><Class Name=\"") + name + "\" Namespace=\"" + ns +
           "\" PropertyList=\"Include\"><Property Name=\"DeviceID\"/></Class></KestrovaInventory>";
}

class InventoryRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service key makes the property service choose its folders.
        ASSERT_EQ(commtest::CreateKey(u"Software\\Quorlan\\KestrovaQX").Get() != nullptr, true);
        properties.Load(u"KestrovaQX");
        ASSERT_FALSE(properties.GetDataDir().empty());
        store.Open(properties.GetDataDir(), u"EventStore.dat");
        CSMsgLib::GetInstance().Startup(&factory, &forwarding);
        comm = std::make_unique<CKestrova4Communication>(forwarding);
        comm->SetEventStore(&store);
        comm->Proxy().SetInventoryEnvironment(&properties, &store);
        ASSERT_TRUE(comm->Proxy().Connect(u"127.0.0.1", server.Port()));
        ASSERT_TRUE(server.AwaitConnections(1));
    }
    void TearDown() override
    {
        CSMsgLib::GetInstance().StopEventPump();
        comm->Stop();
        CSMsgLib::GetInstance().Shutdown();
        comm.reset();
    }

    // The answer to the request, after `answers` answers in all.
    std::string Answer(std::size_t answers)
    {
        EXPECT_TRUE(server.Await([&](const auto& received, int, int) {
            std::size_t count = 0;
            for (const auto& frame : received) count += frame.type == CCIMInfoResponseMsg::kType;
            return count >= answers;
        }));
        std::vector<commtest::ReceivedFrame> frames;
        for (const auto& frame : server.Received()) {
            if (frame.type == CCIMInfoResponseMsg::kType) frames.push_back(frame);
        }
        if (frames.size() < answers) return {};
        CCIMInfoResponseMsg response;
        const auto& body = frames[answers - 1].body;
        response.Deserialize(static_cast<std::int32_t>(body.size()), body.data());
        return U8(response.GetText());
    }

    std::u16string DataFile(const char16_t* name) const { return JoinPath(properties.GetDataDir(), name); }

    std::vector<CEventStore::PendingRow> InventoryErrors() const
    {
        std::vector<CEventStore::PendingRow> rows;
        for (const auto& row : store.GetPendingRows()) {
            if (row.kind == CEventStore::PendingRow::Kind::Exception && row.type == ExcInventoryError) rows.push_back(row);
        }
        return rows;
    }

    commtest::InventoryRig rig;
    testsupport::ScopedLogCapture capture;
    CPropertyService properties;
    CEventStore store;
    ScriptedServer server;
    CMessageFactory factory;
    CSForwardingListener forwarding{nullptr};
    std::unique_ptr<CKestrova4Communication> comm;
};

TEST_F(InventoryRequest, TwoRequestsAreAnsweredAndLeaveTheSecondsFiles)
{
    const std::string first = ClassRequest("Win32_Keyboard", "root\\cimv2");
    server.Send(RequestFrame(first));
    const std::string answer = Answer(1);
    EXPECT_NE(answer.find("<DeviceID>ACPI\\PNP0303\\4&amp;1D401FB5&amp;0</DeviceID>"), std::string::npos) << answer;
    EXPECT_EQ(ReadFile(DataFile(u"LastCIMRequest.xml")), first);
    EXPECT_EQ(ReadFile(DataFile(u"LastCIMResponse.xml")), answer);

    // The second request in UTF-16, as the server may send it.
    const std::u16string second = plat::Utf8ToUtf16(ClassRequest("Win32_PointingDevice", "root\\cimv2"));
    const std::string secondBytes(reinterpret_cast<const char*>(second.data()), 2 * second.size());
    server.Send(RequestFrame(secondBytes));
    const std::string secondAnswer = Answer(2);
    EXPECT_NE(secondAnswer.find("<Win32_PointingDeviceInstance>"), std::string::npos) << secondAnswer;
    EXPECT_EQ(ReadFile(DataFile(u"LastCIMRequest.xml")), secondBytes);
    EXPECT_EQ(ReadFile(DataFile(u"LastCIMResponse.xml")), secondAnswer);
    EXPECT_TRUE(capture->Contains("Received a CIM info request from the server."));
    EXPECT_TRUE(capture->Contains("Sending CIM response message to the server, conn="));
    EXPECT_TRUE(InventoryErrors().empty());
}

TEST_F(InventoryRequest, AnUnreachableNamespaceIsRecordedAndTheRestAnswered)
{
    server.Send(RequestFrame("<KestrovaInventory>"
                             "<Class Name=\"Win32_Keyboard\" Namespace=\"root\\gone\" PropertyList=\"All\"/>"
                             "<Class Name=\"Win32_PointingDevice\" Namespace=\"root\\cimv2\" PropertyList=\"All\"/>"
                             "<Class Name=\"Win32_BIOS\" Namespace=\"root\\lost\" PropertyList=\"All\"/>"
                             "</KestrovaInventory>"));
    const std::string answer = Answer(1);
    EXPECT_EQ(answer.find("Win32_Keyboard"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<Win32_PointingDeviceInstance>"), std::string::npos) << answer;
    const auto errors = InventoryErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(U8(errors[0].description), "Failed to connect to WMI: root\\gone");
    EXPECT_EQ(U8(errors[1].description), "Failed to connect to WMI: root\\lost");
    EXPECT_EQ(errors[0].user, u"");
}

TEST_F(InventoryRequest, ARequestThatDoesNotReadIsNotAnsweredAndTheConnectionStays)
{
    for (const std::string& bad : {std::string("<KestrovaInventory><Class Name=\"A\" Namespace=\"root\" PropertyList=\"All\"/>"),
                                  std::string("<Inventory/>"), std::string("no XML at all")}) {
        capture->Clear();
        server.Send(RequestFrame(bad));
        ASSERT_TRUE(capture->AwaitContains("Failed to handle the CIM info request message.")) << bad;
        EXPECT_EQ(ReadFile(DataFile(u"LastCIMRequest.xml")), bad);
    }
    EXPECT_TRUE(capture->Contains("Cannot locate first element in input buffer."));
    // A WMI failure abandons the request the same way.
    rig.repository->InjectFailure(plat::wmi::WmiCall::ExecQuery, WBEM_E_ACCESS_DENIED);
    capture->Clear();
    server.Send(RequestFrame(ClassRequest("Win32_Keyboard", "root\\cimv2")));
    ASSERT_TRUE(capture->AwaitContains("Failed to handle the CIM info request message."));
    EXPECT_TRUE(capture->Contains("Failed to execute WMI query"));
    rig.repository->ClearFailures();

    EXPECT_TRUE(comm->Proxy().IsConnected());
    server.Send(RequestFrame(ClassRequest("Win32_Keyboard", "root\\cimv2")));
    EXPECT_NE(Answer(1).find("<Win32_KeyboardInstance>"), std::string::npos);
    EXPECT_EQ(server.Closed(), 0);
}

// The request padded with a comment to exactly `bytes` bytes.
std::string PaddedRequest(std::size_t bytes)
{
    const std::string request = ClassRequest("Win32_Keyboard", "root\\cimv2");
    const std::string root = "<KestrovaInventory>";
    const std::size_t pad = bytes - request.size() - 7;
    return root + "<!--" + std::string(pad, 'x') + "-->" + request.substr(root.size());
}

TEST_F(InventoryRequest, ARequestOverTheCapIsRefusedUnsavedAndTheConnectionStays)
{
    constexpr auto kCap = static_cast<std::size_t>(CCompressedMsg::kMaxRequestUncompressedSize);
    const std::string atCap = PaddedRequest(kCap);
    ASSERT_EQ(atCap.size(), kCap);
    server.Send(RequestFrame(atCap));
    EXPECT_NE(Answer(1).find("<Win32_KeyboardInstance>"), std::string::npos);
    EXPECT_EQ(ReadFile(DataFile(u"LastCIMRequest.xml")), atCap);

    server.Send(RequestFrame(PaddedRequest(kCap + 1)));
    ASSERT_TRUE(capture->AwaitContains("Refused the server's CIM info request of 1048577 bytes: a request holds at "
                                       "most 1048576 bytes."));
    EXPECT_EQ(ReadFile(DataFile(u"LastCIMRequest.xml")), atCap);
    const auto errors = InventoryErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(U8(errors[0].description), "The CIM info request of 1048577 bytes is too large to handle.");

    // The connection stays: the next request is answered.
    server.Send(RequestFrame(ClassRequest("Win32_PointingDevice", "root\\cimv2")));
    EXPECT_NE(Answer(2).find("<Win32_PointingDeviceInstance>"), std::string::npos);
    EXPECT_TRUE(comm->Proxy().IsConnected());
    EXPECT_EQ(server.Closed(), 0);
}

TEST_F(InventoryRequest, AnAnswerTooLargeForAFrameIsRecordedAndNotSent)
{
    // Random CJK text hardly compresses: 1.2 million units are some 2.4 MB,
    // more than a compressed body may hold.
    std::u16string wide(1200000, u'\0');
    std::uint32_t seed = 12345;
    for (char16_t& c : wide) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char16_t>(0x4E00 + (seed >> 8) % 20000);
    }
    const std::string text = plat::Utf16ToUtf8(wide);
    std::string error;
    auto big = plat::wmi::CimRepository::Parse("namespace root\\CIMV2\nclass Big\n  key Id string\n  property Text string\n"
                                               "instance Big\n  Id = \"1\"\n  Text = \"" + text + "\"\n",
                                               {}, &error);
    ASSERT_TRUE(big) << error;
    plat::wmi::SetRepositoryForTesting(big);
    server.Send(RequestFrame(
        "<KestrovaInventory><Class Name=\"Big\" Namespace=\"root\\cimv2\" PropertyList=\"All\"/></KestrovaInventory>"));
    ASSERT_TRUE(capture->AwaitContains("is too large to send."));
    const auto errors = InventoryErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(U8(errors[0].description), "The CIM response is too large to send.");
    EXPECT_GT(ReadFile(DataFile(u"LastCIMResponse.xml")).size(), text.size());

    // The connection stays, and the next answer is the first that goes out.
    plat::wmi::SetRepositoryForTesting(rig.repository);
    server.Send(RequestFrame(ClassRequest("Win32_Keyboard", "root\\cimv2")));
    EXPECT_NE(Answer(1).find("<Win32_KeyboardInstance>"), std::string::npos);
    EXPECT_TRUE(comm->Proxy().IsConnected());
}

// The machine as a fresh state root has it: the default WMI repository and no
// registry key written by the test. Its adapters are answered with their driver
// settings and wake elements.
class FreshMachineInventory : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(commtest::CreateKey(u"Software\\Quorlan\\KestrovaQX").Get() != nullptr);
        properties.Load(u"KestrovaQX");
        store.Open(properties.GetDataDir(), u"EventStore.dat");
        CSMsgLib::GetInstance().Startup(&factory, &forwarding);
        comm = std::make_unique<CKestrova4Communication>(forwarding);
        comm->SetEventStore(&store);
        comm->Proxy().SetInventoryEnvironment(&properties, &store);
        ASSERT_TRUE(comm->Proxy().Connect(u"127.0.0.1", server.Port()));
        ASSERT_TRUE(server.AwaitConnections(1));
    }
    void TearDown() override
    {
        CSMsgLib::GetInstance().StopEventPump();
        comm->Stop();
        CSMsgLib::GetInstance().Shutdown();
        comm.reset();
    }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedLogCapture capture;
    CPropertyService properties;
    CEventStore store;
    ScriptedServer server;
    CMessageFactory factory;
    CSForwardingListener forwarding{nullptr};
    std::unique_ptr<CKestrova4Communication> comm;
};

TEST_F(FreshMachineInventory, NetworkAdaptersAreAnsweredWithTheirWakeElements)
{
    server.Send(RequestFrame("<KestrovaInventory><Class Name=\"Win32_NetworkAdapter\" Namespace=\"root\\cimv2\" "
                             "PropertyList=\"Include\"><Property Name=\"Name\"/></Class></KestrovaInventory>"));
    ASSERT_TRUE(server.Await([](const auto& received, int, int) {
        for (const auto& frame : received)
            if (frame.type == CCIMInfoResponseMsg::kType) return true;
        return false;
    })) << ::testing::PrintToString(capture->Messages());
    CCIMInfoResponseMsg response;
    for (const auto& frame : server.Received()) {
        if (frame.type == CCIMInfoResponseMsg::kType)
            response.Deserialize(static_cast<std::int32_t>(frame.body.size()), frame.body.data());
    }
    const std::string answer = U8(response.GetText());
    std::size_t adapters = 0;
    for (std::size_t at = answer.find("<Win32_NetworkAdapterInstance>"); at != std::string::npos;
         at = answer.find("<Win32_NetworkAdapterInstance>", at + 1))
        ++adapters;
    EXPECT_EQ(adapters, 3u) << answer;
    EXPECT_NE(answer.find("<Name>Intel(R) Ethernet Connection (2) I219-LM</Name>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<MSPower_DeviceWakeEnable>"), std::string::npos) << answer;
    EXPECT_FALSE(capture->Contains("RegOpenKeyEx"));
}

} // namespace
