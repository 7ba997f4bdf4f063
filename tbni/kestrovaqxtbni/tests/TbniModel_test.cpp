// The notification-area program's model over fakes of the service, the shell and
// the notification area: its command line, balloons, pop-ups and placement.
#include <gtest/gtest.h>

#include "KestrovaQXTBNIStrings.h"
#include "common/IntlHelper/CultureHelper.h"
#include "common/IntlHelper/WindowsLocaleTag.h"
#include "common/testsupport/TimeZone.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "tbni/kestrovaqxtbni/TbniCommandLine.h"
#include "tbni/kestrovaqxtbni/TbniResources.h"
#include "tbni/kestrovaqxtbni/testsupport/FakeTbniServices.h"

namespace {

using namespace plat::gui;
using tbnitest::FakeTbniService;
using tbnitest::FakeTbniState;

TEST(TbniCommandLineTest, Tokens)
{
    struct Case {
        std::u16string line;
        bool quit, dontStart;
    } cases[] = {
        {u"", false, false},
        {u"-install", false, false},
        {u"-QUIT", true, false},
        {u"\t-Uninstall\n", true, false},
        {u"-dontstart", false, true},
        {u"-dontstart -quit", true, true},
        {u"-quitnow /quit quit", false, false},
        // Only the first 260 characters count.
        {std::u16string(255, u' ') + u"-quit", true, false},
        {std::u16string(256, u' ') + u"-quit", false, false},
    };
    for (const Case& c : cases) {
        const TbniCommandLine parsed = ParseTbniCommandLine(c.line);
        EXPECT_EQ(parsed.quitRunning, c.quit) << plat::Utf16ToUtf8(c.line);
        EXPECT_EQ(parsed.dontStart, c.dontStart) << plat::Utf16ToUtf8(c.line);
        EXPECT_EQ(parsed.Starts(), !c.quit && !c.dontStart);
    }
}

TEST(TbniPlacementTest, AtTheEndOfEachEdge)
{
    // A 1024x768 screen, a 30-pixel bar on each side; a 200x100 pop-up.
    struct Case {
        UINT edge;
        RECT bar;
        PopupPosition expected;
    } cases[] = {
        {ABE_LEFT, {0, 0, 30, 768}, {30, 668}},
        {ABE_TOP, {0, 0, 1024, 30}, {824, 30}},
        {ABE_RIGHT, {994, 0, 1024, 768}, {794, 668}},
        {ABE_BOTTOM, {0, 738, 1024, 768}, {824, 638}},
        {77, {0, 738, 1024, 768}, {824, 638}},
    };
    for (const Case& c : cases) {
        const PopupPosition at = PlacePopupNearTaskbar(c.edge, c.bar, 200, 100);
        EXPECT_EQ(at.x, c.expected.x) << c.edge;
        EXPECT_EQ(at.y, c.expected.y) << c.edge;
    }
    RecordingShell shell;
    shell.SetTaskbar(ABE_TOP, {0, 0, 1024, 30});
    SetDesktopShell(&shell);
    const PopupPosition shellAt = PlacePopupNearTaskbar(200, 100);
    SetDesktopShell(nullptr);
    EXPECT_EQ(shellAt.x, 824);
    EXPECT_EQ(shellAt.y, 30);
}

// The area as the desktop has it: the icon is added; while `noServer` is set
// no notification server takes a balloon (recorded, then refused).
class DesktopArea final : public RecordingNotificationArea {
public:
    bool Notify(DWORD message, const NOTIFYICONDATAW& data) override
    {
        const bool answer = RecordingNotificationArea::Notify(message, data);
        if ((data.uFlags & NIF_INFO) == 0 || !noServer) return answer;
        plat::SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    bool noServer = false;
};

class TbniModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CCultureHelper::ResetInstanceForTesting();
        CCultureHelper::InitInstance(KestrovaStrings_KestrovaQXTBNI(), &m_us);
        SetDesktopShell(&m_shell);
        SetNotificationArea(&m_area);
    }
    void TearDown() override
    {
        SetNotificationArea(nullptr);
        SetDesktopShell(nullptr);
        CCultureHelper::ResetInstanceForTesting();
    }

    std::unique_ptr<CTbniApplication> Start(const std::u16string& powerOptions = u"/nonexistent/kpowercpl")
    {
        auto app = std::make_unique<CTbniApplication>(m_service.Services(), m_clock, "/icons/107.svg", powerOptions,
                                                      [this](EStatusPopup kind) { m_popups.push_back(kind); });
        app->WindowProc(kWindow, WM_CREATE, 0, 0);
        return app;
    }
    void SetStore(std::int64_t ageSeconds, std::u16string folder = u"/home/u/Rescued")
    {
        m_service.With([&](FakeTbniState& s) {
            s.found = 1;
            s.storeSeconds = m_clock.NowUnixSeconds() - ageSeconds;
            s.folder = std::move(folder);
        });
    }
    std::vector<RecordingNotificationArea::Call> Balloons() const
    {
        std::vector<RecordingNotificationArea::Call> balloons;
        for (const auto& call : m_area.Calls())
            if (call.data.uFlags & NIF_INFO) balloons.push_back(call);
        return balloons;
    }
    std::vector<std::u16string> BoxTexts() const
    {
        std::vector<std::u16string> texts;
        for (const auto& call : m_shell.Calls())
            if (call.kind == "MessageBox") texts.push_back(call.text + u" | " + call.caption);
        return texts;
    }

    static constexpr plat::window::HWND kWindow = 0x42;
    CWindowsLocaleTag m_us{1033};
    RecordingShell m_shell;
    DesktopArea m_area;
    plat::ManualClock m_clock;
    FakeTbniService m_service;
    std::vector<EStatusPopup> m_popups;
};

TEST_F(TbniModelTest, CreateAddsTheIconWithTipMenuAndCallback)
{
    auto app = Start();
    const auto calls = m_area.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].message, NIM_ADD);
    EXPECT_EQ(calls[0].data.hWnd, kWindow);
    EXPECT_EQ(calls[0].data.uCallbackMessage, WM_TBNI_ICON);
    EXPECT_EQ(calls[0].data.icon, "/icons/107.svg");
    EXPECT_EQ(calls[0].data.szTip, u"Quorlan Kestrova Client");
    ASSERT_EQ(calls[0].data.menu.size(), 3u);
    EXPECT_EQ(calls[0].data.menu[0].text, u"Kestrova Client");
    EXPECT_EQ(calls[0].data.menu[1].command, ID_ADJUST_POWER_PROPERTIES);
    EXPECT_TRUE(calls[0].data.menu[1].isDefault);
    EXPECT_EQ(calls[0].data.menu[2].command, IDM_EXIT);
    // The check asked for this process's session.
    EXPECT_EQ(m_service.With([](FakeTbniState& s) { return s.docStatusSessions.size(); }), 1u);
}

TEST_F(TbniModelTest, BalloonOnlyForAStoreLessThanADayOldInEachZone)
{
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        testsupport::ScopedTimeZone tz(zone);
        struct Case {
            bool found;
            std::int64_t age;
            std::size_t balloons;
        } cases[] = {{true, 23 * 3600, 1}, {true, 25 * 3600, 0}, {false, 0, 0}};
        for (const Case& c : cases) {
            const std::size_t before = Balloons().size();
            SetStore(c.age);
            m_service.With([&](FakeTbniState& s) { s.found = c.found ? 1 : 0; });
            auto app = Start();
            EXPECT_EQ(Balloons().size() - before, c.balloons) << zone << " " << c.age;
        }
    }
    const auto balloons = Balloons();
    ASSERT_FALSE(balloons.empty());
    EXPECT_EQ(balloons[0].data.szInfoTitle, u"You have rescued documents.");
    EXPECT_EQ(balloons[0].data.szInfo.find(u"The most recent was rescued at: "), 0u);
    EXPECT_NE(balloons[0].data.szInfo.find(u" \n\n Click here to show them."), std::u16string::npos);
    EXPECT_EQ(balloons[0].data.uTimeout, 15000u);
    EXPECT_EQ(balloons[0].data.dwInfoFlags, NIIF_INFO);
}

// Nothing remembers a store once its balloon was shown: the start and every
// resume show it while the store is less than a day old, up to a day to the
// second, and no longer after that.
TEST_F(TbniModelTest, TheStartAndEveryResumeShowTheBalloonWhileTheStoreIsLessThanADayOld)
{
    SetStore(23 * 3600);
    const std::int64_t store = m_service.With([](FakeTbniState& s) { return s.storeSeconds; });
    auto app = Start();
    EXPECT_EQ(Balloons().size(), 1u);
    for (std::size_t resume = 1; resume <= 2; ++resume) {
        m_clock.Sleep(10 * 60 * plat::kTicksPerSecond);
        app->WindowProc(kWindow, WM_POWERBROADCAST, 7 /* suspend */, 0);
        EXPECT_EQ(Balloons().size(), resume);
        app->WindowProc(kWindow, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
        EXPECT_EQ(Balloons().size(), resume + 1);
    }
    const auto balloons = Balloons();
    EXPECT_EQ(balloons[2].data.szInfo, balloons[0].data.szInfo);

    m_clock.SetNow(plat::FileTimeFromUnixSeconds(store + 24 * 3600));
    EXPECT_TRUE(app->RunRescuedDocumentsCheck());
    m_clock.SetNow(plat::FileTimeFromUnixSeconds(store + 24 * 3600 + 1));
    EXPECT_FALSE(app->RunRescuedDocumentsCheck());
    app->WindowProc(kWindow, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    EXPECT_EQ(Balloons().size(), 4u);
}

// No notification server takes the balloon: the check says so and the icon
// stays; the next resume, once a server is there, shows the balloon.
TEST_F(TbniModelTest, ABalloonNoServerTookFailsAndTheNextResumeShowsIt)
{
    m_area.noServer = true;
    SetStore(60);
    auto app = Start();
    ASSERT_EQ(Balloons().size(), 1u); // asked for, and refused
    EXPECT_FALSE(app->RunRescuedDocumentsCheck());
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(app->Icon()->Added());

    m_area.noServer = false;
    app->WindowProc(kWindow, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    EXPECT_EQ(Balloons().size(), 3u);
    EXPECT_TRUE(app->RunRescuedDocumentsCheck());
}

TEST_F(TbniModelTest, WithoutAHostNothingIsShownOrChanged)
{
    m_area.SetAnswer(false);
    SetStore(60);
    auto app = Start();
    ASSERT_EQ(m_area.Calls().size(), 1u); // the refused add, no balloon
    EXPECT_FALSE(app->Icon()->Added());
    app->Icon()->SetTooltip(u"other");
    app->WindowProc(kWindow, WM_TBNI_ICON, 0, WM_RBUTTONUP);
    EXPECT_EQ(m_area.Calls().size(), 1u);
}

TEST_F(TbniModelTest, TheServiceDownShowsTheErrorBoxAndTheProgramRuns)
{
    m_service.With([](FakeTbniState& s) { s.createFailure = RPC_E_TIMEOUT; });
    auto app = Start();
    const std::vector<std::u16string> expected{
        u"KestrovaQXTBNI is unable to contact the Kestrova client service. | Error"};
    EXPECT_EQ(BoxTexts(), expected);
    EXPECT_EQ(m_shell.Calls()[0].type, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(app->Icon()->Added());

    m_service.With([](FakeTbniState& s) {
        s.createFailure = S_OK;
        s.docStatusFailure = E_FAIL;
    });
    app->WindowProc(kWindow, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    EXPECT_EQ(BoxTexts().size(), 2u);
    EXPECT_TRUE(Balloons().empty());
}

TEST_F(TbniModelTest, BalloonClickExploresTheStoreFolder)
{
    SetStore(60, u"/home/u/Rescued/2026");
    auto app = Start();
    app->WindowProc(kWindow, WM_TBNI_ICON, 0, NIN_BALLOONUSERCLICK);
    const auto calls = m_shell.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "ShellExecute");
    EXPECT_EQ(calls[0].text, u"explore");
    EXPECT_EQ(calls[0].caption, u"/home/u/Rescued/2026");
}

TEST_F(TbniModelTest, PowerOptionsStartsTheProgramOrShowsItsBox)
{
    auto app = Start(u"/opt/kestrova/bin/kpowercpl");
    app->WindowProc(kWindow, plat::window::WM_COMMAND, ID_ADJUST_POWER_PROPERTIES, 0);
    m_shell.SetShellExecuteResult(ERROR_FILE_NOT_FOUND);
    app->WindowProc(kWindow, plat::window::WM_COMMAND, ID_ADJUST_POWER_PROPERTIES, 0);
    const auto calls = m_shell.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].text, u"open");
    EXPECT_EQ(calls[0].caption, u"/opt/kestrova/bin/kpowercpl");
    EXPECT_EQ(calls[2].kind, "MessageBox");
    EXPECT_EQ(calls[2].text, u"Unable to open the Power Options Properties dialog.");
    EXPECT_EQ(calls[2].caption, u"Quorlan Kestrova Client");
}

TEST_F(TbniModelTest, PopupKindFollowsTheAdaptiveStatusOneAtATime)
{
    auto app = Start();
    app->WindowProc(kWindow, WM_TBNI_ICON, 0, WM_LBUTTONDBLCLK);
    m_service.With([](FakeTbniState& s) { s.adaptiveStatus = 0; });
    app->WindowProc(kWindow, plat::window::WM_COMMAND, ID_SHOW_STATUS_POPUP, 0);
    m_service.With([](FakeTbniState& s) { s.adaptiveStatusFailure = E_FAIL; });
    app->WindowProc(kWindow, WM_TBNI_ICON, 0, WM_LBUTTONDBLCLK);
    const std::vector<EStatusPopup> expected{EStatusPopup::Adaptive, EStatusPopup::Document, EStatusPopup::Document};
    EXPECT_EQ(m_popups, expected);
    const std::vector<std::u16string> boxes{u"Unable to get adaptive status. | Error"};
    EXPECT_EQ(BoxTexts(), boxes);

    // A double click while a pop-up runs opens none.
    int nested = 0;
    CStatusPopupLauncher launcher(m_service.Services().predictiveControl, [&](EStatusPopup) {
        ++nested;
        if (nested == 1) {
            EXPECT_EQ(launcher.ShowStatusPopup(), EStatusPopup::None);
        }
    });
    EXPECT_EQ(launcher.ShowStatusPopup(), EStatusPopup::Document);
    EXPECT_EQ(nested, 1);
    EXPECT_FALSE(launcher.PopupOpen());

    m_service.With([](FakeTbniState& s) { s.createFailure = REGDB_E_CLASSNOTREG; });
    EXPECT_EQ(launcher.ShowStatusPopup(), EStatusPopup::None);
    EXPECT_EQ(BoxTexts().back(), u"Unable to contact Kestrova client service. | Error");
}

TEST_F(TbniModelTest, AdaptivePopupReadsAndWritesTheLevel)
{
    m_service.With([](FakeTbniState& s) { s.threshold = 0.8F; });
    CAdaptivePopupModel popup(m_service.Services().clientStatus, m_service.Services().predictiveControl);
    popup.Initialise();
    EXPECT_EQ(popup.Level(), 800);
    popup.SetLevel(650);
    EXPECT_FALSE(popup.OnCancel());
    popup.OnClose();
    const std::vector<float> written{0.65F};
    EXPECT_EQ(m_service.With([](FakeTbniState& s) { return s.thresholdsWritten; }), written);

    // What was written reads back as the same position, time after time.
    for (int round = 0; round < 3; ++round) {
        CAdaptivePopupModel again(m_service.Services().clientStatus, m_service.Services().predictiveControl);
        again.Initialise();
        EXPECT_EQ(again.Level(), 650);
        again.OnClose();
    }
    EXPECT_TRUE(BoxTexts().empty());
}

// Positions whose thousandth has no exact float: the value the service keeps
// lies just below the position, so reading it back must round, not truncate.
TEST_F(TbniModelTest, EveryPositionReadsBackAsItselfThroughTheServicesFloat)
{
    for (const int level : {251, 253, 502, 506, 511, 999, 1, 0, 1000}) {
        CAdaptivePopupModel popup(m_service.Services().clientStatus, m_service.Services().predictiveControl);
        popup.Initialise();
        popup.SetLevel(level);
        popup.OnClose();
        CAdaptivePopupModel again(m_service.Services().clientStatus, m_service.Services().predictiveControl);
        again.Initialise();
        EXPECT_EQ(again.Level(), level) << "written as " << m_service.With([](FakeTbniState& s) { return s.threshold; });
    }
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(TbniModelTest, PresentationModeFollowsTheServiceAndTheBox)
{
    m_service.With([](FakeTbniState& s) { s.presentationLeft = 3600; });
    CAdaptivePopupModel popup(m_service.Services().clientStatus, m_service.Services().predictiveControl);
    popup.Initialise();
    EXPECT_TRUE(popup.PresentationMode());
    popup.OnPresentationModeClicked(false);
    popup.OnPresentationModeClicked(true);
    const std::vector<std::int32_t> sent{0, 14400};
    EXPECT_EQ(m_service.With([](FakeTbniState& s) { return s.presentationWritten; }), sent);
}

TEST_F(TbniModelTest, AdaptivePopupFailuresShowTheBoxAndLeaveTheControls)
{
    m_service.With([](FakeTbniState& s) {
        s.thresholdFailure = E_FAIL;
        s.presentationLeft = 60;
    });
    CAdaptivePopupModel popup(m_service.Services().clientStatus, m_service.Services().predictiveControl);
    popup.Initialise();
    EXPECT_EQ(popup.Level(), 0);
    EXPECT_TRUE(popup.PresentationMode());
    popup.OnClose();
    EXPECT_EQ(BoxTexts().size(), 2u);

    m_service.With([](FakeTbniState& s) { s.createFailure = E_FAIL; });
    CAdaptivePopupModel down(m_service.Services().clientStatus, m_service.Services().predictiveControl);
    down.Initialise();
    down.OnClose();
    EXPECT_EQ(BoxTexts().size(), 4u);
    EXPECT_EQ(BoxTexts().back(), u"KestrovaQXTBNI is unable to contact the Kestrova client service. | Error");
}

TEST_F(TbniModelTest, StatusTextAndLink)
{
    testsupport::ScopedTimeZone tz("UTC0");
    CDocstorePopupModel popup(m_service.Services().clientStatus);
    EXPECT_EQ(popup.Title(), u"Kestrova Client");
    EXPECT_EQ(popup.GetDocstoreStatusText(), u"No Rescued Documents ");
    m_service.With([](FakeTbniState& s) {
        s.found = 1;
        s.storeSeconds = 1767268800; // 2026-01-01 12:00 UTC
        s.folder = u"/home/u/Rescued";
    });
    const std::u16string text = popup.GetDocstoreStatusText();
    EXPECT_EQ(text.find(u"Latest Rescued Document at "), 0u) << plat::Utf16ToUtf8(text);
    EXPECT_NE(text.find(u"2026"), std::u16string::npos) << plat::Utf16ToUtf8(text);
    popup.OnStatusLinkClicked();
    ASSERT_EQ(m_shell.Calls().size(), 1u);
    EXPECT_EQ(m_shell.Calls()[0].caption, u"/home/u/Rescued");
}

} // namespace
