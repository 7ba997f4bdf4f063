#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/CryptoHelper.h"
#include "kestrovaqx/communication/tests/ProxyRig.h"
#include "kestrovaqx/config/ClientConfig.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "pelluvin/messages/BinaryMsg.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "pelluvin/messages/IdentityMsgs.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/PowerMsgs.h"
#include "pelluvin/messages/SerializableAppProtSettings.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "platform/base/Text.h"

namespace {

using commtest::Decoded;
using plat::Utf16ToUtf8;

std::string N(std::int64_t value) { return std::to_string(value); }

// Records the operations the proxy reaches, with their decoded fields; the
// obsolete messages keep their real (logging) operations.
class RecordingCommunication final : public CKestrova4Communication {
public:
    using CKestrova4Communication::CKestrova4Communication;

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(m_callsMutex);
        return m_calls;
    }
    // The next group-info operation raises.
    bool failGroupInfo = false;

    void OnShutdown(const ShutdownOrder& o) override
    {
        Add("shutdown " + Utf16ToUtf8(o.Notice) + " " + N(o.Force) + " " + N(o.CountdownMinutes) + " " + N(o.Reboot));
    }
    void OnSuspend(const SuspendOrder& o) override
    {
        Add("suspend " + Utf16ToUtf8(o.Notice) + " " + N(o.CountdownMinutes));
    }
    void OnSetProfile(CSetProfile2Msg& msg) override
    {
        Add("profile " + N(msg.ProfileId) + " " + Utf16ToUtf8(msg.Description) + " " + N(msg.Schemes.size()));
    }
    void OnSetMonitorSettings(std::int32_t id, bool enabled, const MonitorSettingsRecord& record) override
    {
        Add("monitor " + N(id) + " " + N(enabled) + " user " + N(record.EnableUserActivity) + " hourly " +
            N(record.EnableHourlyDetail));
    }
    void OnSetGroupInfo(const std::u16string& a, const std::u16string& b, const std::u16string& c,
                        const std::u16string& d) override
    {
        if (failGroupInfo) throw std::runtime_error("group info refused");
        Add("group " + Utf16ToUtf8(a + u"," + b + u"," + c + u"," + d));
    }
    void OnChangeServer(const std::u16string& id) override { Add("server " + Utf16ToUtf8(id)); }
    void OnSetPolicy(const std::vector<PolicyEntry>& entries) override
    {
        std::string text = "policy";
        for (const auto& e : entries) text += " " + N(e.Kind) + "/" + N(e.SettingsId) + "/" + N(e.Payload.size());
        Add(text);
    }
    void OnChangeClientId(const std::u16string& id) override { Add("client " + Utf16ToUtf8(id)); }
    HRESULT OnBinary(const std::uint8_t*, std::size_t size) override
    {
        Add("binary " + N(size));
        return E_NOTIMPL;
    }
    void OnClientConfiguration(const CClientConfig& config) override
    {
        Add("configuration scripts " + N(config.Scripts.size()) + " monitoring " + N(config.Monitoring.has_value()));
    }
    void OnGetUnsentLogs() override { Add("unsent logs"); }
    void OnSetTraceLogSettings(std::int32_t id, const TraceLogSettingsRecord& record) override
    {
        Add("trace " + N(id) + " level " + N(record.Level) + " size " + N(record.LogSizeLimit) + " count " +
            N(record.LogCountLimit));
    }
    void OnGetTraceLogs() override { Add("get trace logs"); }
    void OnClearTraceLogs() override { Add("clear trace logs"); }

private:
    void Add(std::string call)
    {
        std::lock_guard lock(m_callsMutex);
        m_calls.push_back(std::move(call));
    }
    mutable std::mutex m_callsMutex;
    std::vector<std::string> m_calls;
};

using Dispatch = commtest::ProxyRig<RecordingCommunication>;

TEST_F(Dispatch, EachServerTypeReachesItsOperationWithItsFields)
{
    std::vector<std::pair<std::function<std::unique_ptr<CSMsg>()>, std::string>> cases;
    auto add = [&](auto make, std::string expected) {
        cases.emplace_back([make] () -> std::unique_ptr<CSMsg> { return make(); }, std::move(expected));
    };
    add([] {
        auto m = std::make_unique<CShutdownMsg>();
        m->Order = {u"Going down", 1, 3, 1};
        return m;
    }, "shutdown Going down 1 3 1");
    add([] {
        auto m = std::make_unique<CSuspendMsg>();
        m->Order = {u"Night", 7};
        return m;
    }, "suspend Night 7");
    add([] { return std::make_unique<CGetUnsentLogsMsg>(); }, "unsent logs");
    add([] {
        auto m = std::make_unique<CSetProfile2Msg>();
        m->ProfileId = 12;
        m->Description = u"Office";
        m->Schemes.resize(2);
        return m;
    }, "profile 12 Office 2");
    // The older monitoring record has no hourly detail, whatever the field held.
    add([] {
        auto m = std::make_unique<CSetMonitorSettingsMsg>();
        m->SettingsId = 5;
        m->Enabled = true;
        m->Record.EnableUserActivity = 1;
        m->Record.EnableHourlyDetail = 1;
        return m;
    }, "monitor 5 1 user 1 hourly 0");
    add([] {
        auto m = std::make_unique<CSetMonitorSettings2Msg>();
        m->SettingsId = 6;
        m->Enabled = true;
        m->Record.EnableHourlyDetail = 1;
        return m;
    }, "monitor 6 1 user 0 hourly 1");
    add([] {
        auto m = std::make_unique<CSetTraceLogSettingsMsg>();
        m->SettingsId = 7;
        m->Record = {7, 3, 65536, 4};
        return m;
    }, "trace 7 level 3 size 65536 count 4");
    add([] {
        return Decoded<CSetGroupInfoMsg>([](CMsgWriter& w) {
            for (auto text : {u"a", u"b", u"c", u"d"}) w.WriteString(text);
        });
    }, "group a,b,c,d");
    add([] {
        return Decoded<CChangeServerMsg>([](CMsgWriter& w) { w.WriteString(u"server-2"); });
    }, "server server-2");
    add([] { return std::make_unique<CGetTraceLogsMsg>(); }, "get trace logs");
    add([] { return std::make_unique<CClearTraceLogsMsg>(); }, "clear trace logs");
    add([] {
        auto m = std::make_unique<CSetPolicyMsg>();
        m->Entries = {{0, 50, 1, {1, 2}}, {4, 51, 1, {1, 2, 3}}};
        return m;
    }, "policy 0/50/2 4/51/3");
    add([] {
        return Decoded<CChangeClientIdMsg>([](CMsgWriter& w) { w.WriteString(u"client-9"); });
    }, "client client-9");
    add([] {
        return Decoded<CBinaryMsg>([](CMsgWriter& w) {
            w.WriteInt32(3);
            const std::uint8_t bytes[] = {1, 2, 3};
            w.WriteBytes(bytes);
        });
    }, "binary 3");
    add([] {
        auto m = std::make_unique<CClientConfigurationMsg>();
        const std::string xml = "<ClientConfiguration><Scripts><Script Name=\"s\">x</Script></Scripts>"
                                "</ClientConfiguration>";
        m->SetUncompressed(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
        return m;
    }, "configuration scripts 1 monitoring 0");

    for (const auto& [make, expected] : cases) {
        auto msg = make();
        const std::size_t before = comm->Calls().size();
        Deliver(*msg);
        const auto calls = comm->Calls();
        ASSERT_EQ(calls.size(), before + 1) << "type " << msg->GetType();
        EXPECT_EQ(calls.back(), expected) << "type " << msg->GetType();
        EXPECT_TRUE(comm->Proxy().IsConnected()) << "type " << msg->GetType();
    }
    EXPECT_FALSE(capture->Contains("closing socket"));
}

TEST_F(Dispatch, TheNothingRowsAndTheObsoleteMessagesChangeNothing)
{
    CPingAckMsg ack;
    CStandbyMsg standby;
    CEnableMonitorMsg monitor;
    CEnableProfileMsg profile;
    for (CSMsg* msg : std::initializer_list<CSMsg*>{&ack, &standby, &monitor, &profile}) Deliver(*msg);
    EXPECT_TRUE(capture->Contains("The enable monitor message is obsolete."));
    EXPECT_TRUE(capture->Contains("The enable profile message is obsolete."));

    // One error line per entry of the older configuration message.
    auto configure = Decoded<CConfigureClientMsg>([](CMsgWriter& w) {
        w.WriteNarrowMap({{u"A", u"1"}, {u"B", u"2"}, {u"C", u"3"}});
    });
    ASSERT_EQ(configure->Values.size(), 3u);
    Deliver(*configure);
    std::size_t obsolete = 0;
    for (const auto& line : capture->Messages())
        obsolete += line.find("The set client config message is obsolete.") != std::string::npos;
    EXPECT_EQ(obsolete, 3u);
    EXPECT_TRUE(comm->Calls().empty());
    EXPECT_TRUE(comm->Proxy().IsConnected());
    EXPECT_TRUE(server.Received().empty());
}

TEST_F(Dispatch, APingIsAnsweredWithOnePingAck)
{
    CPingMsg ping;
    Deliver(ping);
    ASSERT_TRUE(server.AwaitFrames(1));
    CPingAckMsg ack;
    Deliver(ack);
    Deliver(ping);
    ASSERT_TRUE(server.AwaitFrames(2));
    EXPECT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{44, 44}));
}

TEST_F(Dispatch, OlderProfileAndBadMessageCloseTheConnection)
{
    CSetProfileMsg older;
    CBadMsg bad;
    int closed = 0;
    for (CSMsg* msg : std::initializer_list<CSMsg*>{&older, &bad}) {
        capture->Clear();
        Deliver(*msg);
        EXPECT_TRUE(capture->Contains("Received unknown message on conn=" + N(static_cast<std::int64_t>(held)) +
                                      "; closing socket."))
            << msg->GetType();
        EXPECT_FALSE(comm->Proxy().IsConnected());
        ASSERT_TRUE(server.AwaitClosed(++closed));
        Hold();
    }
    EXPECT_TRUE(comm->Calls().empty());
}

TEST_F(Dispatch, ACommandFromAnotherSocketIsDropped)
{
    CShutdownMsg shutdown;
    shutdown.Order = {u"Spoofed", 1, 0, 0};
    comm->Proxy().HandleMessage(held + 1000, &shutdown);
    EXPECT_TRUE(capture->Contains("Received message for unknown conn=" + N(static_cast<std::int64_t>(held + 1000))));
    EXPECT_TRUE(comm->Calls().empty());
    EXPECT_TRUE(comm->Proxy().IsConnected());
}

TEST_F(Dispatch, AFailingHandlerEndsOnlyItsMessage)
{
    comm->failGroupInfo = true;
    auto group = Decoded<CSetGroupInfoMsg>([](CMsgWriter& w) {
        for (auto text : {u"a", u"b", u"c", u"d"}) w.WriteString(text);
    });
    Deliver(*group);
    EXPECT_TRUE(capture->Contains("group info refused"));
    EXPECT_TRUE(comm->Proxy().IsConnected());
    // A configuration document the parser refuses reaches no operation either.
    CClientConfigurationMsg broken;
    const std::string xml = "<ClientConfiguration><Scripts>";
    broken.SetUncompressed(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    Deliver(broken);
    CGetUnsentLogsMsg next;
    Deliver(next);
    EXPECT_EQ(comm->Calls(), (std::vector<std::string>{"unsent logs"}));
    EXPECT_TRUE(comm->Proxy().IsConnected());
}

} // namespace
