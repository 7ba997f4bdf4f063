#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "kestrovaqx/communication/WakeUpExceptionOutputter.h"
#include "kestrovaqx/communication/ReconnectBackoff.h"
#include "kestrovaqx/communication/tests/CommunicationRig.h"
#include "kestrovaqx/sessions/SessionWakeSetting.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "platform/base/HangGuard.h"
#include "platform/wmi/CimRepository.h"

namespace {

using commtest::CommunicationRig;
using plat::wmi::CimRepository;

// A PC with a mouse, a keyboard and (unless left out) an Ethernet adapter; the
// mouse's wake setting has an instance only when asked for.
std::string Machine(bool mouseInstance, bool networkAdapter)
{
    std::string text = R"cim(
namespace root\CIMV2

class Win32_PointingDevice
  key DeviceID string
  property Description string
instance Win32_PointingDevice
  DeviceID = "HID\VID_046D&PID_C077\7&2A1F5C3B&0&0000"
  Description = "HID-compliant mouse"

class Win32_Keyboard
  key DeviceID string
  property Description string
instance Win32_Keyboard
  DeviceID = "ACPI\PNP0303\4&1D401FB5&0"
  Description = "Standard PS/2 Keyboard"

class Win32_NetworkAdapter
  key DeviceID string
  property Description string
  property PNPDeviceID string
  property AdapterType string
)cim";
    if (networkAdapter) text += R"cim(
instance Win32_NetworkAdapter
  DeviceID = "1"
  Description = "Intel(R) Ethernet Connection (4) I219-LM"
  PNPDeviceID = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE"
  AdapterType = "Ethernet 802.3"
)cim";
    text += R"cim(
namespace root\WMI

class MSPower_DeviceWakeEnable
  key InstanceName string
  property Active boolean
  property Enable boolean
instance MSPower_DeviceWakeEnable
  InstanceName = "ACPI\PNP0303\4&1D401FB5&0_0"
  Active = TRUE
  Enable = FALSE
)cim";
    if (mouseInstance) text += R"cim(
instance MSPower_DeviceWakeEnable
  InstanceName = "HID\VID_046D&PID_C077\7&2A1F5C3B&0&0000_0"
  Active = TRUE
  Enable = FALSE
)cim";
    return text;
}

class FakeSessions final : public ISessionWakeSetting {
public:
    HRESULT RequestSessionWakeSetting(const CWakeUpSettings& settings, std::set<std::u16string>& deviceIds) override
    {
        std::lock_guard lock(mutex);
        asked.push_back(settings);
        deviceIds.insert(configures.begin(), configures.end());
        return answer;
    }

    std::mutex mutex;
    HRESULT answer = S_OK;
    std::set<std::u16string> configures;
    std::vector<CWakeUpSettings> asked;
};

// Every relayed notice of the process's configuration manager goes to the
// current test's object (the manager keeps its listeners for good).
class WakeUpRelay final : public IWakeUpSettingsChangeListener {
public:
    static WakeUpRelay& Instance()
    {
        static WakeUpRelay relay;
        static const bool registered = (CClientConfigMgr::GetInstance().AddWakeUpSettingsChangeListener(&relay), true);
        (void)registered;
        return relay;
    }
    void OnWakeUpSettingsChange(const CWakeUpSettings& settings) override
    {
        if (CKestrova4Communication* target = this->target.load()) target->OnWakeUpSettingsChange(settings);
    }
    std::atomic<CKestrova4Communication*> target{nullptr};
};

CWakeUpSettings KeyboardAndMouse()
{
    CWakeUpSettings settings;
    settings.WakeByKeyboard = WakeUpChoice::Enable;
    settings.WakeByMouse = WakeUpChoice::Enable;
    return settings;
}

class WakeUpConfig : public CommunicationRig {
protected:
    void SetUp() override
    {
        CommunicationRig::SetUp();
        comm->SetSessionWakeSetting(&sessions);
        Use(Machine(true, true));
    }
    void TearDown() override
    {
        WakeUpRelay::Instance().target = nullptr;
        CommunicationRig::TearDown();
        plat::wmi::SetRepositoryForTesting(nullptr);
    }

    void Use(const std::string& text)
    {
        std::string error;
        repository = CimRepository::Parse(text, std::string(std::getenv("KESTROVA_ROOT")) + "/WMI/Repository.cim", &error);
        ASSERT_TRUE(repository) << error;
        plat::wmi::SetRepositoryForTesting(repository);
    }

    // The sender thread has run the change.
    void Run(const CWakeUpSettings& settings)
    {
        const std::uint64_t handled = comm->ReportsHandled().Value();
        comm->OnWakeUpSettingsChange(settings);
        ASSERT_TRUE(comm->ReportsHandled().AwaitAtLeast(handled + 1, plat::testing::kHangGuard));
    }

    struct Result {
        std::int32_t statusType = -1;
        std::int32_t statusError = -1;
        std::u16string text;
    };
    // The next result the server receives.
    Result AwaitResult()
    {
        const auto results = [](const std::vector<commtest::ReceivedFrame>& received) {
            std::vector<commtest::Bytes> bodies;
            for (const auto& frame : received)
                if (frame.type == CWakeupConfigResultMsg::kType) bodies.push_back(frame.body);
            return bodies;
        };
        const std::size_t wanted = ++resultsTaken;
        EXPECT_TRUE(server.Await([&](const auto& received, int, int) { return results(received).size() >= wanted; }));
        const auto bodies = results(server.Received());
        if (bodies.size() < wanted) return {};
        const commtest::Bytes& body = bodies[wanted - 1];
        CWakeupConfigResultMsg result;
        result.Deserialize(static_cast<std::int32_t>(body.size()), body.data());
        result.DeserializeXML();
        return {result.GetStatusType(), result.GetStatusError(), result.GetResultText()};
    }

    // The exceptions recorded (the store writes them with the next commit).
    std::vector<CEventStore::PendingRow> Exceptions() const
    {
        std::vector<CEventStore::PendingRow> exceptions;
        for (const auto& row : store.GetPendingRows())
            if (row.kind == CEventStore::PendingRow::Kind::Exception) exceptions.push_back(row);
        return exceptions;
    }

    FakeSessions sessions;
    std::shared_ptr<CimRepository> repository;
    std::size_t resultsTaken = 0;
};

TEST_F(WakeUpConfig, TheServersSettingsAreStoredAppliedAndAnswered)
{
    // Where the configuration manager keeps the server's settings.
    const std::filesystem::path folder = std::filesystem::path(std::getenv("KESTROVA_ROOT")) / "Config";
    std::filesystem::create_directories(folder);
    CClientConfigMgr::GetInstance().SetConfigDir(plat::AnsiToUtf16(folder.string()));
    Connect();
    WakeUpRelay::Instance().target = comm.get();
    CSetWakeupConfigMsg msg;
    msg.SetText(u"<WakeUpSettings><WakeByKeyboard>enable</WakeByKeyboard><WakeByMouse>enable</WakeByMouse>"
                u"</WakeUpSettings>");
    server.Send(commtest::FrameOf(msg));
    const Result result = AwaitResult();
    EXPECT_EQ(result.statusType, CWakeupConfigResultMsg::Success);
    EXPECT_EQ(result.statusError, CWakeupConfigResultMsg::NoError);
    EXPECT_EQ(result.text, u"");
    EXPECT_TRUE(Exceptions().empty());
    EXPECT_TRUE(sessions.asked.empty());
    EXPECT_TRUE(capture->Contains("Received a set wakeup config message from the server."));
    EXPECT_TRUE(capture->Contains("Sending wake result response message to the server, conn="));
    EXPECT_EQ(repository->Writes().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(folder / "ServerConfig.xml"));
}

TEST_F(WakeUpConfig, AMouseTheServiceCannotSetIsSetInTheUsersSession)
{
    Use(Machine(false, true));
    Connect();
    sessions.configures = {u"VID_046D&PID_C077"};
    Run(KeyboardAndMouse());
    const Result result = AwaitResult();
    EXPECT_EQ(result.statusType, CWakeupConfigResultMsg::Success);
    EXPECT_EQ(result.statusError, CWakeupConfigResultMsg::NoError);
    EXPECT_TRUE(Exceptions().empty());
    std::lock_guard lock(sessions.mutex);
    ASSERT_EQ(sessions.asked.size(), 1u);
    EXPECT_EQ(sessions.asked[0], KeyboardAndMouse());
}

TEST_F(WakeUpConfig, FailuresAreRecordedByStateAndReported)
{
    const struct {
        const char* name;
        bool mouseInstance, networkAdapter;
        HRESULT sessionAnswer;
        std::int32_t code;
        std::u16string description, text;
    } cases[] = {
        {"no network adapter", true, false, S_OK, ExcWakeUpFailed1, u"(network card)", u"No network cards found"},
        {"no agent for the mouse", false, true, E_FAIL, ExcWakeUpFailed2, u"HID-compliant mouse (mouse)",
         u"Failed to configure: mouse"},
    };
    Connect();
    std::size_t recorded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Use(Machine(c.mouseInstance, c.networkAdapter));
        sessions.answer = c.sessionAnswer;
        sessions.configures = {u"VID_046D&PID_C077"};
        Run(KeyboardAndMouse());
        const Result result = AwaitResult();
        EXPECT_EQ(result.statusType, CWakeupConfigResultMsg::Error);
        EXPECT_EQ(result.statusError, CWakeupConfigResultMsg::UnknownError);
        EXPECT_EQ(result.text, c.text);
        const auto records = Exceptions();
        ASSERT_EQ(records.size(), ++recorded);
        EXPECT_EQ(records.back().type, c.code);
        EXPECT_EQ(records.back().description, c.description);
        EXPECT_EQ(records.back().user, u"");
    }
}

TEST_F(WakeUpConfig, ExceptionCodeByDeviceState)
{
    using State = WakeUpDeviceState;
    const std::pair<State, std::int32_t> cases[] = {
        {State::NoneFound, 21}, {State::NotSupported, 22}, {State::NoMatchingInstance, 22}, {State::Failed, 23},
    };
    for (const auto& [state, code] : cases) EXPECT_EQ(CWakeUpExceptionOutputter::ExceptionCodeFor(state), code);
}

TEST_F(WakeUpConfig, AChangeWhileDisconnectedIsAppliedButNotSentLater)
{
    Use(Machine(true, false));
    server.Stop();
    comm->Init();
    ASSERT_TRUE(capture->AwaitContains("Failed to connect to server '127.0.0.1'"));
    Run(KeyboardAndMouse());
    EXPECT_TRUE(capture->Contains("Unable to send Wake Result as client is not connected."));
    EXPECT_EQ(Exceptions().size(), 1u);
    EXPECT_EQ(repository->Writes().size(), 2u);

    server.Restart();
    // The delay, at most the longest base delay.
    ASSERT_TRUE(comm->ClockWaits(CKestrova4Communication::ClockWait::Delay).AwaitAtLeast(1, plat::testing::kHangGuard));
    clock.AdvanceSeconds(CReconnectBackoff::kMaxBaseMs / 1000);
    ASSERT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));
    ASSERT_TRUE(server.AwaitFrames(4));
    // A report run meanwhile finds nothing of the wake-up left to send.
    comm->OnProfileSettingsChange(CProfileSettings());
    ASSERT_TRUE(server.AwaitFrames(5));
    EXPECT_EQ(server.ReceivedTypes(), (std::vector<std::int32_t>{36, 34, 42, 21, 22}));
}

} // namespace
