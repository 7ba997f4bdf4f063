// The page as a user sees it: the service started with posix_spawn on a state
// root that run.sh's set-up prepared, its profile from a local configuration
// file, the library registered with kplat regsvr32 and shown by kpowercpl.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/Screenshot.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "platform/base/HangGuard.h"
#include "platform/registry/Registry.h"
#include "common/testsupport/AwaitFile.h"

namespace {

void SetDword(const std::u16string& name, DWORD value)
{
    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegSetValueEx(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
}

constexpr const char* kProfile =
    "<ClientConfiguration><Brindle><ID>7</ID><Enforce>true</Enforce><Description>Office</Description>"
    "<AllowCustomScheme>true</AllowCustomScheme><Schemes>"
    "<Scheme Name=\"Working hours\"><Guid>6b1e5d2a-4c3f-4e8a-9d7b-2f0a1c3e5b7d</Guid>"
    "<PluggedIn><MonitorsOffAfter>600</MonitorsOffAfter><StandbyAfter>1800</StandbyAfter></PluggedIn>"
    "<Batteries><MonitorsOffAfter>300</MonitorsOffAfter><StandbyAfter>900</StandbyAfter></Batteries></Scheme>"
    "<Scheme Name=\"Evening\"><Guid>7c2f6e3b-5d40-4f9b-8e8c-3a1b2d4f6c8e</Guid>"
    "<PluggedIn><StandbyAfter>300</StandbyAfter></PluggedIn><Batteries><StandbyAfter>120</StandbyAfter></Batteries>"
    "</Scheme></Schemes><ScheduleTasks>"
    "<ScheduleTask><When><TimeOfDay>18:30:00</TimeOfDay><DaysOfWeek><DayOfWeek>Monday</DayOfWeek>"
    "<DayOfWeek>Tuesday</DayOfWeek><DayOfWeek>Wednesday</DayOfWeek><DayOfWeek>Thursday</DayOfWeek>"
    "<DayOfWeek>Friday</DayOfWeek></DaysOfWeek></When><Action><SetScheme><SchemeName>Evening</SchemeName>"
    "<UseCustomSchemeIfAllowed>true</UseCustomSchemeIfAllowed></SetScheme></Action></ScheduleTask>"
    "<ScheduleTask><When><TimeOfDay>08:00:00</TimeOfDay><DaysOfWeek><DayOfWeek>Monday</DayOfWeek>"
    "<DayOfWeek>Wednesday</DayOfWeek></DaysOfWeek></When><Action><SetScheme><SchemeName>Working hours</SchemeName>"
    "</SetScheme></Action></ScheduleTask>"
    "<ScheduleTask><When><TimeOfDay>23:00:00</TimeOfDay><DaysOfWeek><DayOfWeek>Saturday</DayOfWeek>"
    "<DayOfWeek>Sunday</DayOfWeek></DaysOfWeek></When><Action><SetPowerState><PowerState>Off</PowerState>"
    "</SetPowerState></Action></ScheduleTask>"
    "</ScheduleTasks></Brindle></ClientConfiguration>";

TEST(PropertyPageEndToEndTest, TheSheetShowsTheServicesEnforcedProfile)
{
    testsupport::GuiEnvironment gui;
    if (const std::string problem = gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
    programtest::SetUpRoot root;
    ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
    SetDword(u"ConfigSource", 1);
    SetDword(u"OverrideBrindle", 1);
    const std::string config = root.Root().Join("Data/Config/config.xml");
    std::ofstream(config) << kProfile;
    ::chmod(config.c_str(), 0600);
    const programtest::RunEnd registered =
        programtest::Run({KESTROVA_BUILD_DIR "/platform/tool/kplat", "regsvr32", VREXPROPERTIES_LIBRARY}, root.Output());
    ASSERT_TRUE(registered.status && WIFEXITED(*registered.status) && WEXITSTATUS(*registered.status) == 0)
        << testsupport::ReadFileText(root.Output());

    const pid_t service = programtest::Spawn({KESTROVAQX_PATH}, {"KESTROVA_SCM_INPROCESS=1"}, root.Output(), true);
    ASSERT_GT(service, 0);
    // The sheet shows what the state-change manager has applied (whether a user
    // may keep their own scheme), which it does on its own thread after the
    // start-up: the last step of applying a profile hands on the sleep timer.
    const std::string log = root.Root().Join("Logs/KestrovaQX.log");
    const bool started =
        testsupport::AwaitFileText(log, "Completed startup initialization.", plat::testing::kHangGuard) &&
        testsupport::AwaitFileText(log, "The monitor received new sleep timer settings", plat::testing::kHangGuard);

    const std::string picture = gui.Folder() + "/pwrcfgpage.png";
    std::string dump, errors;
    int status = -1;
    if (started) {
        testsupport::ChildProcess sheet(KPOWERCPL, {KPOWERCPL, "--dump-widgets", "--screenshot", picture},
                                        gui.Environment({"LC_ALL=en_US.UTF-8"}));
        if (sheet.Started()) status = sheet.Wait();
        dump = sheet.Output();
        errors = sheet.Errors();
    }
    ::kill(service, SIGINT);
    const programtest::RunEnd stopped = programtest::AwaitEnd(service, plat::testing::kHangGuard);
    ASSERT_TRUE(started) << testsupport::ReadFileText(root.Root().Join("Logs/KestrovaQX.log")) << testsupport::ReadFileText(root.Output());
    EXPECT_TRUE(stopped.status.has_value());
    ASSERT_EQ(status, 0) << errors;

    const char* update = std::getenv("KESTROVA_UPDATE_SCREENSHOTS");
    if (update && std::string(update) == "1") std::ofstream(VREX_REFERENCES "/pwrcfgpage.dump") << dump;
    EXPECT_EQ(dump, testsupport::ReadFileText(VREX_REFERENCES "/pwrcfgpage.dump")) << errors;
    const testsupport::ScreenshotComparison same =
        testsupport::CompareScreenshot(picture, VREX_REFERENCES "/pwrcfgpage.png", VREX_OUTPUT);
    EXPECT_TRUE(same.same) << same.message;
}

} // namespace
