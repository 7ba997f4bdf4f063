#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/IntlHelper/CultureHelper.h"
#include "common/ScheduledTask.h"
#include "common/Scheduler.h"
#include "kestrovaqx/power/PowerSchemeUtils.h"
#include "kestrovaqx/usage/AdaptiveProfileChanger.h"
#include "platform/scm/Scm.h"
#include "UsageTestSupport.h"

using Scheme = AdaptiveProfileChanger::Scheme;

namespace {

class FakePredictor final : public IUsagePredictor {
public:
    bool IsAdaptiveMode() const override { return adaptive; }
    bool ShouldX(int level) override
    {
        ++asked;
        return should.at(static_cast<std::size_t>(level));
    }
    bool PredictOnTime(SYSTEMTIME& when) override
    {
        if (!busyAt) return false;
        when = *busyAt;
        return true;
    }

    bool adaptive = true;
    std::array<bool, 3> should{};
    std::optional<SYSTEMTIME> busyAt;
    int asked = 0;
};

// Records the schemes handed to it, by name; may fail like the power calls.
class FakeSchemes final : public IPowerSchemeUtils {
public:
    void SetActivePowerScheme(const std::u16string&) override {}
    void CreatePowerScheme(const CPowerScheme& scheme, bool setActive, bool managed) override
    {
        if (fail) throw std::runtime_error("the power call failed");
        EXPECT_TRUE(setActive);
        EXPECT_TRUE(managed) << "an adaptive scheme is never taken for the user's own";
        applied.push_back(scheme);
    }
    std::u16string GetActivePowerSchemeID() override { return {}; }
    CPowerScheme GetPowerScheme(const std::u16string&) override { return {}; }
    void GetAllPowerSchemes(std::vector<CPowerScheme>&) override {}
    void DeletePowerScheme(const std::u16string&) override {}
    void DeleteManagedPowerSchemes() override {}
    bool IsOnBatteryPower() override { return false; }
    bool DoesSchemeExist(const std::u16string&) override { return false; }
    void PreventSleepForSchemeTimeout() override {}
    void CancelPreventSleep() override {}

    std::vector<CPowerScheme> applied;
    bool fail = false;
};

class AdaptiveProfileChangerTest : public ::testing::Test {
protected:
    AdaptiveProfileChangerTest()
    {
        std::filesystem::create_directories(m_root.Join("install/bin"));
        ::chmod(m_root.Join("install/bin").c_str(), 0700);
        EXPECT_EQ(plat::scmtest::InstallService(u"Schedule", SERVICE_AUTO_START, SERVICE_RUNNING), ERROR_SUCCESS);
        m_scheduler.Init(FromUtf8(m_root.Join("install")));
        EXPECT_EQ(plat::CreateTaskScheduler(m_ts, m_clock), S_OK);
        CCultureHelper::InitInstance();
    }
    ~AdaptiveProfileChangerTest() override
    {
        m_scheduler.Shutdown();
        plat::scmtest::ClearInjectedFailures();
    }

    std::unique_ptr<AdaptiveProfileChanger> MakeChanger()
    {
        AdaptiveProfileChangerCollaborators c;
        c.predictor = &m_predictor;
        c.schemes = &m_schemes;
        c.scheduler = &m_scheduler;
        return std::make_unique<AdaptiveProfileChanger>(c);
    }
    std::vector<std::u16string> Applied()
    {
        std::vector<std::u16string> names;
        for (const CPowerScheme& s : m_schemes.applied) names.push_back(s.GetName());
        m_schemes.applied.clear();
        return names;
    }
    void Predict(bool idle, bool light)
    {
        m_predictor.should = {idle, light, false};
    }
    std::vector<std::u16string> WorkItemNames()
    {
        CComPtr<IEnumWorkItems> items;
        EXPECT_EQ(m_ts->Enum(items), S_OK);
        std::vector<std::u16string> names;
        items->Next(100, &names, nullptr);
        return names;
    }

    testsupport::ScopedTimeZone m_tz{testsupport::kCentralEuropeTZ};
    testsupport::ScopedStateRoot m_root;
    testsupport::ScopedLogCapture m_log;
    plat::ManualClock m_clock{usagetest::LocalFileTime(2026, 3, 10, 22, 0)};
    CScheduler m_scheduler{m_clock};
    CComPtr<ITaskScheduler> m_ts;
    FakePredictor m_predictor;
    FakeSchemes m_schemes;
};

const std::u16string kUnused = u"Kestrova Unused Prediction";
const std::u16string kLight = u"Kestrova Lightly Used Prediction";
const std::u16string kHeavy = u"Kestrova Heavily Used Prediction";

} // namespace

TEST_F(AdaptiveProfileChangerTest, SchemesCarryTheirTextsValuesAndFixedIdentity)
{
    auto changer = MakeChanger();
    const CPowerScheme unused = changer->BuildScheme(Scheme::Unused);
    const CPowerScheme light = changer->BuildScheme(Scheme::LightlyUsed);
    const CPowerScheme heavy = changer->BuildScheme(Scheme::HeavilyUsed);
    EXPECT_EQ(unused.GetName(), kUnused);
    EXPECT_EQ(unused.GetDescription(), u"The profile set when Kestrova predicts that the computer will be unused");
    EXPECT_EQ(light.GetDescription(),
              u"The profile set when Kestrova predicts that the computer will be lightly used");
    EXPECT_EQ(heavy.GetName(), kHeavy);
    EXPECT_EQ(heavy.GetDescription(),
              u"The profile set when Kestrova predicts that the computer will be heavily used");
    EXPECT_EQ(unused.GetGUID(), u"e5bff09c-770c-48a6-9078-20cf74686226");
    EXPECT_NE(light.GetGUID(), heavy.GetGUID());

    EXPECT_TRUE(unused.GetRequirePasswordOnWake());
    EXPECT_TRUE(light.GetRequirePasswordOnWake());
    EXPECT_FALSE(heavy.GetRequirePasswordOnWake());
    CPowerSchemeValues standby;
    standby.StandbyAfter = 900;
    CPowerSchemeValues monitors;
    monitors.MonitorsOffAfter = 300;
    EXPECT_TRUE(unused.ACValues().IsEqual(standby) && unused.DCValues().IsEqual(standby));
    EXPECT_TRUE(light.ACValues().IsEqual(monitors) && light.DCValues().IsEqual(monitors));
    EXPECT_TRUE(heavy.ACValues().IsEqual(CPowerSchemeValues{}) && heavy.DCValues().IsEqual(CPowerSchemeValues{}));
}

TEST_F(AdaptiveProfileChangerTest, TransitionTable)
{
    enum Start { None, Off, Spindown };
    struct Case {
        Start start;
        bool idle;
        bool light;
        std::vector<std::u16string> applied;
        bool off;
        bool spindown;
    } cases[] = {
        {None, false, false, {}, false, false},
        {None, true, false, {kUnused}, true, false},
        {None, false, true, {kLight}, false, true},
        {None, true, true, {kUnused, kHeavy, kLight}, false, true},
        {Off, true, false, {}, true, false},
        {Off, false, false, {kHeavy}, false, false},
        {Off, false, true, {kHeavy, kLight}, false, true},
        {Spindown, false, true, {}, false, true},
        {Spindown, false, false, {kHeavy}, false, false},
        {Spindown, true, false, {kHeavy, kUnused}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " idle " << c.idle << " light " << c.light);
        auto changer = MakeChanger();
        if (c.start != None) {
            Predict(c.start == Off, c.start == Spindown);
            changer->DoIt();
        }
        Applied();
        Predict(c.idle, c.light);
        changer->DoIt();
        EXPECT_EQ(Applied(), c.applied);
        EXPECT_EQ(changer->IsOff(), c.off);
        EXPECT_EQ(changer->IsSpindown(), c.spindown);
    }
}

TEST_F(AdaptiveProfileChangerTest, OutsideAdaptiveModeOnlyTheLineIsLogged)
{
    auto changer = MakeChanger();
    m_predictor.adaptive = false;
    Predict(true, false);
    changer->DoIt();
    EXPECT_TRUE(m_log->Contains("Adjusting adaptive profile."));
    EXPECT_EQ(m_predictor.asked, 0);
    EXPECT_TRUE(Applied().empty());
}

TEST_F(AdaptiveProfileChangerTest, AFailedSchemeLeavesTheFlagsForTheNextRun)
{
    auto changer = MakeChanger();
    Predict(true, false);
    m_schemes.fail = true;
    EXPECT_ANY_THROW(changer->DoIt());
    EXPECT_FALSE(changer->IsOff());
    m_schemes.fail = false;
    changer->DoIt();
    EXPECT_TRUE(changer->IsOff());
    EXPECT_EQ(Applied(), std::vector<std::u16string>{kUnused});
}

TEST_F(AdaptiveProfileChangerTest, WakeItemIsRenewedEachMinuteWhileUnused)
{
    auto changer = MakeChanger();
    SYSTEMTIME busy;
    busy.wYear = 2026;
    busy.wMonth = 3;
    busy.wDay = 11;
    busy.wHour = 7;
    busy.wMinute = 23;
    busy.wSecond = 41;
    m_predictor.busyAt = busy;
    Predict(true, false);

    changer->DoIt();
    const std::int32_t first = changer->GetWakeTaskId();
    ASSERT_NE(first, 0);
    EXPECT_TRUE(m_log->Contains("Setting task to predictively wake up at at 07:23:00"));
    changer->DoIt();
    const std::int32_t second = changer->GetWakeTaskId();
    EXPECT_NE(second, first);
    EXPECT_FALSE(m_scheduler.IsTaskRegistered(first));
    ASSERT_TRUE(m_scheduler.IsTaskRegistered(second));

    const auto task = std::dynamic_pointer_cast<CScheduledTask>(m_scheduler.GetTask(second));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->GetWorkItemName(), u"Predictive Restart " + IntToString(second));
    CComPtr<ITask> item;
    ASSERT_EQ(m_ts->Activate(task->GetWorkItemName(), item), S_OK);
    DWORD flags = 0;
    item->GetFlags(&flags);
    EXPECT_NE(flags & TASK_FLAG_SYSTEM_REQUIRED, 0u);
    CComPtr<ITaskTrigger> trigger;
    ASSERT_EQ(item->GetTrigger(0, trigger), S_OK);
    TASK_TRIGGER t;
    trigger->GetTrigger(&t);
    EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_ONCE);
    EXPECT_EQ(t.wBeginYear, 2026);
    EXPECT_EQ(t.wBeginMonth, 3);
    EXPECT_EQ(t.wBeginDay, 11);
    EXPECT_EQ(t.wStartHour, 7);
    EXPECT_EQ(t.wStartMinute, 23);

    // Leaving the unused state stops the renewal; the last item stays.
    Predict(false, false);
    changer->DoIt();
    EXPECT_EQ(changer->GetWakeTaskId(), second);
    EXPECT_TRUE(m_scheduler.IsTaskRegistered(second));

    // No prediction leaves the item as it is.
    Predict(true, false);
    m_predictor.busyAt.reset();
    changer->DoIt();
    EXPECT_EQ(changer->GetWakeTaskId(), second);
}

TEST_F(AdaptiveProfileChangerTest, LeftoverWakeItemsAreDeletedAtConstruction)
{
    CComPtr<ITask> task;
    ASSERT_EQ(m_ts->NewWorkItem(u"Predictive Restart 17", task), S_OK);
    task->SetApplicationName(u"/old/bin/Jostlet");
    CComPtr<IPersistFile> file;
    ASSERT_EQ(task.QueryInterface(file), S_OK);
    ASSERT_EQ(file->Save(nullptr, TRUE_), S_OK);
    ASSERT_EQ(WorkItemNames().size(), 1u);
    auto changer = MakeChanger();
    EXPECT_TRUE(WorkItemNames().empty());
}
