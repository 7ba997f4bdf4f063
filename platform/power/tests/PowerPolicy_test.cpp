// The older power-policy calls, the workstation lock and the pending shutdown of
// InitiateSystemShutdownEx over the simulated machine.
#include "platform/power/PowerPolicy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/power/PowerActions.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/power/RemoteShutdown.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

constexpr std::u16string_view kPowerKey = u"Software\\KestrovaPlatform\\Power";

void SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data)
{
    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kPowerKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegSetValueEx(key, name, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
}

std::vector<plat::PowerJournalEntry> Journal()
{
    std::vector<plat::PowerJournalEntry> entries;
    EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
    return entries;
}

class PowerPolicyTest : public ::testing::Test {
protected:
    PowerPolicyTest() { plat::SetClock(&m_clock); }
    ~PowerPolicyTest() override
    {
        plat::SetClock(nullptr);
        plat::SetInitiateShutdownFailure(0);
        plat::SetPowerActionFailure("LockWorkStation", 0);
    }

    plat::testing::TempStateRoot m_root;
    plat::ManualClock m_clock;
};

TEST_F(PowerPolicyTest, WhatTheMachineAllowsComesFromItsRegistryValues)
{
    EXPECT_EQ(plat::IsPwrShutdownAllowed(), 1);
    EXPECT_EQ(plat::IsPwrSuspendAllowed(), 1);
    EXPECT_EQ(plat::IsPwrHibernateAllowed(), 1);
    SetValue(u"SuspendAllowed", REG_DWORD, {0, 0, 0, 0});
    SetValue(u"HibernateEnabled", REG_SZ, {'0', 0, 0, 0}); // not a number: the default stands
    EXPECT_EQ(plat::IsPwrSuspendAllowed(), 0);
    EXPECT_EQ(plat::IsPwrHibernateAllowed(), 1);

    BOOLEAN off = 0;
    EXPECT_EQ(plat::CallNtPowerInformation(SystemReserveHiberFile, &off, 1, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(plat::IsPwrHibernateAllowed(), 0);
    EXPECT_EQ(plat::CallNtPowerInformation(SystemReserveHiberFile, nullptr, 0, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(plat::CallNtPowerInformation(11, &off, 1, nullptr, 0), STATUS_NOT_IMPLEMENTED);
    const auto journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].action, "HiberFile");
    EXPECT_EQ(journal[0].detail, "reserve=0");
}

TEST_F(PowerPolicyTest, PoliciesAreThoseOfTheSchemeTheIndexNames)
{
    GUID saver = GUID_MAX_POWER_SAVINGS;
    ASSERT_EQ(plat::PowerSetActiveScheme(&saver), ERROR_SUCCESS);
    UINT index = 99;
    ASSERT_TRUE(plat::GetActivePwrScheme(&index));
    GUID listed{};
    ASSERT_EQ(plat::PowerEnumerate(ACCESS_SCHEME, nullptr, index, &listed), ERROR_SUCCESS);
    EXPECT_EQ(listed, saver);

    GLOBAL_POWER_POLICY global;
    POWER_POLICY policy;
    ASSERT_TRUE(plat::GetCurrentPowerPolicies(&global, &policy));
    global.user.PowerButtonDc.Action = PowerActionShutdownOff;
    global.user.DischargePolicy[DISCHARGE_POLICY_CRITICAL].Enable = 0; // off: nothing happens
    ASSERT_TRUE(plat::SetActivePwrScheme(index, &global, &policy));
    DWORD value = 99;
    ASSERT_EQ(plat::PowerReadDCValueIndex(&saver, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_POWERBUTTON_ACTION, &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(plat::PowerReadDCValueIndex(&saver, &GUID_BATTERY_SUBGROUP, &GUID_CRITICAL_BATTERY_ACTION, &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(plat::SetActivePwrScheme(1000, &global, &policy));
}

TEST_F(PowerPolicyTest, LockWorkStationLocksTheConsolesSessionOnly)
{
    EXPECT_EQ(plat::LockWorkStation(), FALSE_);
    EXPECT_EQ(plat::GetLastError(), ERROR_NO_SUCH_LOGON_SESSION);
    ASSERT_EQ(plat::sec::WriteSimulatedConsole(plat::sec::SimulatedConsole{}), ERROR_SUCCESS);
    EXPECT_EQ(plat::LockWorkStation(), FALSE_);

    ASSERT_EQ(plat::sec::WriteSimulatedConsole(plat::sec::SimulatedConsole{u"carol"}), ERROR_SUCCESS);
    plat::SetPowerActionFailure("LockWorkStation", ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::LockWorkStation(), FALSE_);
    plat::SetPowerActionFailure("LockWorkStation", 0);
    EXPECT_TRUE(Journal().empty());

    EXPECT_EQ(plat::LockWorkStation(), TRUE_);
    EXPECT_EQ(plat::LockWorkStation(), TRUE_); // already locked: still a request
    EXPECT_EQ(Journal().size(), 2u);
    std::optional<plat::sec::SimulatedConsole> console;
    ASSERT_EQ(plat::sec::ReadSimulatedConsole(&console), ERROR_SUCCESS);
    EXPECT_TRUE(console->locked);

    // Anything but the lock after the user is a damaged file.
    { std::ofstream(plat::sec::SimulatedConsoleFilePath()) << "KestrovaConsoleSession\t1\nUser\tcarol\nLocked\t2\n"; }
    EXPECT_EQ(plat::sec::ReadSimulatedConsole(&console), ERROR_INVALID_DATA);
}

TEST_F(PowerPolicyTest, OnePendingShutdownAtATimeUntilAbortedOrDue)
{
    EXPECT_TRUE(plat::InitiateSystemShutdownEx(std::nullopt, u"Going down", 30, FALSE_, TRUE_, 5));
    std::optional<plat::PendingShutdown> pending;
    ASSERT_EQ(plat::ReadPendingShutdown(&pending), ERROR_SUCCESS);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->deadline, m_clock.Now() + 30 * plat::kTicksPerSecond);
    EXPECT_TRUE(pending->reboot);
    EXPECT_FALSE(pending->force);
    EXPECT_EQ(pending->reason, 5u);
    EXPECT_EQ(pending->message, u"Going down");

    EXPECT_FALSE(plat::InitiateSystemShutdown(std::nullopt, std::nullopt, 10, TRUE_, FALSE_));
    EXPECT_EQ(plat::GetLastError(), ERROR_SHUTDOWN_IN_PROGRESS);
    EXPECT_TRUE(plat::AbortSystemShutdown(std::nullopt));
    EXPECT_FALSE(plat::AbortSystemShutdown(std::nullopt));
    EXPECT_EQ(plat::GetLastError(), ERROR_NO_SHUTDOWN_IN_PROGRESS);

    // Due: under way, no longer to be aborted, and a new request may come.
    EXPECT_TRUE(plat::InitiateSystemShutdown(std::nullopt, std::nullopt, 30, FALSE_, FALSE_));
    m_clock.AdvanceSeconds(29);
    EXPECT_FALSE(plat::InitiateSystemShutdown(std::nullopt, std::nullopt, 30, FALSE_, FALSE_));
    m_clock.AdvanceSeconds(1);
    EXPECT_FALSE(plat::AbortSystemShutdown(std::nullopt));
    EXPECT_EQ(plat::GetLastError(), ERROR_NO_SHUTDOWN_IN_PROGRESS);
    EXPECT_TRUE(plat::InitiateSystemShutdown(std::nullopt, std::nullopt, 0, FALSE_, FALSE_));

    std::vector<std::string> actions;
    for (const auto& e : Journal()) actions.push_back(e.action + " " + e.detail);
    EXPECT_EQ(actions, (std::vector<std::string>{
                           "InitiateShutdown timeout=30 force=0 reboot=1 reason=5 message=Going down",
                           "AbortShutdown ",
                           "InitiateShutdown timeout=30 force=0 reboot=0 reason=0 message=",
                           "InitiateShutdown timeout=0 force=0 reboot=0 reason=0 message=",
                       }));
}

TEST_F(PowerPolicyTest, OtherHostsDoNotAnswerAndOverLongTextsAreRefused)
{
    EXPECT_FALSE(plat::InitiateSystemShutdown(u"pc-042", std::nullopt, 30, FALSE_, FALSE_));
    EXPECT_EQ(plat::GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_FALSE(plat::AbortSystemShutdown(u"pc-042"));
    EXPECT_EQ(plat::GetLastError(), RPC_S_SERVER_UNAVAILABLE);

    const std::u16string longest(plat::kMaxShutdownMessage, u'm');
    EXPECT_FALSE(plat::InitiateSystemShutdown(std::nullopt, longest + u"m", 30, FALSE_, FALSE_));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(plat::InitiateSystemShutdown(std::u16string(plat::kMaxShutdownHost + 1, u'h'), std::nullopt, 30,
                                              FALSE_, FALSE_));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(Journal().empty());
    EXPECT_TRUE(plat::InitiateSystemShutdown(std::nullopt, longest, 30, FALSE_, FALSE_));

    // A message's line ends do not break the record.
    EXPECT_TRUE(plat::AbortSystemShutdown(std::nullopt));
    EXPECT_TRUE(plat::InitiateSystemShutdown(std::nullopt, u"two\nlines\tand a tab", 30, FALSE_, FALSE_));
    std::optional<plat::PendingShutdown> pending;
    ASSERT_EQ(plat::ReadPendingShutdown(&pending), ERROR_SUCCESS);
    EXPECT_EQ(pending->message, u"two lines and a tab");
}

} // namespace
