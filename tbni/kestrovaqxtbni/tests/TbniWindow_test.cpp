// The notification-area program as a person sees it, on a private display: the
// adaptive pop-up over fakes of the service (its dump and picture against their
// references), the program's instances in their sessions, and the pop-up over
// the built service.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/Screenshot.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "common/testsupport/AwaitFile.h"
#include "kestrovaqx/usage/interfaces/PredictiveControlInterface.h"
#include "platform/base/HangGuard.h"
#include "platform/com/Apartment.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "tbni/kestrovaqxtbni/StatusPopups.h"

namespace {

using namespace testsupport;

class TbniWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string problem = m_gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
    }
    // English (United States), UTC.
    std::vector<std::string> Environment(std::vector<std::string> more = {}) const
    {
        more.push_back("LC_ALL=en_US.UTF-8");
        more.push_back("TZ=UTC0");
        return m_gui.Environment(more);
    }

    GuiEnvironment m_gui;
};

TEST_F(TbniWindowTest, AdaptivePopupDumpAndPictureEqualTheirReferences)
{
    ScopedStateRoot root;
    const std::string picture = m_gui.Folder() + "/adaptive.png";
    ChildProcess view(KESTROVAQXTBNI_FAKE,
                      {KESTROVAQXTBNI_FAKE, "--dump-widgets", "--screenshot", picture}, Environment());
    ASSERT_TRUE(view.Started());
    ASSERT_EQ(view.Wait(plat::testing::kHangGuard), 0) << view.Errors();
    const char* update = std::getenv("KESTROVA_UPDATE_SCREENSHOTS");
    if (update && std::string(update) == "1") std::ofstream(TBNI_REFERENCES "/adaptive.dump") << view.Output();
    EXPECT_EQ(view.Output(), testsupport::ReadFileText(TBNI_REFERENCES "/adaptive.dump")) << view.Errors();
    const ScreenshotComparison same = CompareScreenshot(picture, TBNI_REFERENCES "/adaptive.png", KESTROVA_GUI_OUTPUT);
    EXPECT_TRUE(same.same) << same.message;
}

} // namespace

namespace {

TEST_F(TbniWindowTest, EscapeAndTheWindowsCloseRequestLeaveThePopupOpen)
{
    ScopedStateRoot root;
    ChildProcess view(KESTROVAQXTBNI_FAKE, {KESTROVAQXTBNI_FAKE, "--dump-widgets", "--escape"}, Environment());
    ASSERT_TRUE(view.Started());
    ASSERT_EQ(view.Wait(plat::testing::kHangGuard), 0) << view.Errors();
    EXPECT_NE(view.Output().find("Dialog id=132 text=\"Kestrova Client\" sensitive=1 visible=1"), std::string::npos)
        << view.Output();
}

// The enforced profile, with a task that puts the machine in adaptive mode:
// the program then shows the adaptive pop-up with the service's threshold.
constexpr char kAdaptiveProfile[] =
    "<ClientConfiguration><Brindle><ID>2</ID><Enforce>true</Enforce><Description>Adaptive</Description><Schemes>"
    "<Scheme Name=\"Demo\"><Guid>6b1e5d2a-4c3f-4e8a-9d7b-2f0a1c3e5b7d</Guid>"
    "<PluggedIn><StandbyAfter>0</StandbyAfter></PluggedIn><Batteries><StandbyAfter>0</StandbyAfter></Batteries>"
    "</Scheme></Schemes><ScheduleTasks><ScheduleTask><When><TimeOfDay>00:00:00</TimeOfDay><DaysOfWeek>"
    "<DayOfWeek>Monday</DayOfWeek><DayOfWeek>Tuesday</DayOfWeek><DayOfWeek>Wednesday</DayOfWeek>"
    "<DayOfWeek>Thursday</DayOfWeek><DayOfWeek>Friday</DayOfWeek><DayOfWeek>Saturday</DayOfWeek>"
    "<DayOfWeek>Sunday</DayOfWeek></DaysOfWeek></When>"
    "<Action><SetPowerState><PowerState>Adaptive</PowerState></SetPowerState></Action></ScheduleTask>"
    "</ScheduleTasks></Brindle></ClientConfiguration>";

// The running service's IPredictiveControl, as any client reaches it.
class ServiceThreshold {
public:
    ServiceThreshold() { m_runtime.MakeDefault(); }
    HRESULT Connect() { return ServicePredictiveControlFactory()(m_control); }
    HRESULT Put(float value) { return m_control->put_AdaptiveThreshold(value); }
    std::optional<float> Get()
    {
        float value = -1;
        if (FAILED(m_control->get_AdaptiveThreshold(&value))) return std::nullopt;
        return value;
    }

private:
    // Made first, gone last: the apartment, then the runtime, then the object.
    struct Apartment {
        Apartment()
        {
            plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            RegisterPredictiveControlInterfaces();
        }
        ~Apartment() { plat::CoUninitialize(); }
    } m_apartment;
    plat::remote::CRemotingRuntime m_runtime;
    CComPtr<IPredictiveControl> m_control;
};

// The line of the dump that holds the text, or "".
std::string DumpLine(const std::string& dump, const std::string& text)
{
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(text) != std::string::npos) return line;
    return {};
}

TEST_F(TbniWindowTest, ReachesTheRunningServiceAndSaysWhenItIsDown)
{
    using namespace std::chrono_literals;
    programtest::SetUpRoot root;
    ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
    const programtest::RunEnd profiled =
        programtest::Run({KESTROVA_BUILD_DIR "/platform/tool/kplat", "reg", "add",
                          "HKLM\\Software\\Quorlan\\KestrovaQX\\Profile", "/v", "BrindleXML", "/d", kAdaptiveProfile,
                          "/f"},
                         root.Output());
    ASSERT_TRUE(profiled.status && WIFEXITED(*profiled.status) && WEXITSTATUS(*profiled.status) == 0)
        << testsupport::ReadFileText(root.Output());
    const pid_t service = programtest::Spawn({KESTROVAQX_PATH}, {"KESTROVA_SCM_INPROCESS=1"}, root.Output(), true);
    ASSERT_GT(service, 0);
    const bool started =
        testsupport::AwaitFileText(root.Root().Join("Logs/KestrovaQX.log"), "Completed startup initialization.",
                                   plat::testing::kHangGuard);
    std::string shown;
    int exit = -1;
    HRESULT connected = E_FAIL, put = E_FAIL;
    std::optional<float> before, after;
    if (started) {
        ServiceThreshold threshold;
        connected = threshold.Connect();
        // A threshold between two of the slider's steps: the pop-up shows it
        // rounded, and its close writes the rounded value back.
        if (SUCCEEDED(connected)) {
            put = threshold.Put(0.6504F);
            before = threshold.Get();
        }
        ChildProcess tbni(KESTROVAQXTBNI, {KESTROVAQXTBNI, "--dump-widgets"}, Environment());
        exit = tbni.Wait(plat::testing::kHangGuard);
        shown = tbni.Output() + tbni.Errors();
        if (SUCCEEDED(connected)) after = threshold.Get();
    }
    ::kill(service, SIGINT);
    const programtest::RunEnd end = programtest::AwaitEnd(service, plat::testing::kHangGuard);
    ASSERT_TRUE(started) << testsupport::ReadFileText(root.Root().Join("Logs/KestrovaQX.log"));
    EXPECT_TRUE(end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0);
    EXPECT_EQ(exit, 0) << shown;
    ASSERT_EQ(connected, S_OK);
    ASSERT_EQ(put, S_OK);
    EXPECT_EQ(before, std::optional<float>(0.6504F));
    // The adaptive pop-up over the service's own answers, no box of its own.
    EXPECT_NE(shown.find("Dialog id=132"), std::string::npos) << shown;
    EXPECT_NE(DumpLine(shown, "Scale id=1003").find("value=650"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Unable to contact Kestrova client service."), std::string::npos) << shown;
    // Its close wrote the slider's level to the service, which reads back as 650.
    EXPECT_EQ(after, std::optional<float>(0.65F));

    ChildProcess stopped(KESTROVAQXTBNI, {KESTROVAQXTBNI, "--dump-widgets"}, Environment());
    EXPECT_EQ(stopped.Wait(plat::testing::kHangGuard), 0) << stopped.Errors();
    EXPECT_NE(stopped.Output().find("KestrovaQXTBNI is unable to contact the Kestrova client service."),
              std::string::npos)
        << stopped.Output();
    EXPECT_NE(stopped.Output().find("Unable to contact Kestrova client service."), std::string::npos)
        << stopped.Output();
    EXPECT_EQ(stopped.Output().find("Dialog id=13"), std::string::npos) << stopped.Output();
}

} // namespace
