#include "platform/com/Guid.h"
#include "platform/power/PowerSchemeStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

constexpr GUID kCustom = MakeGuid("11111111-2222-4333-8444-555555555555");
constexpr GUID kSubgroup = MakeGuid("78067E25-D8E4-4D43-B026-D40F30970DBC");
constexpr GUID kSetting = MakeGuid("DC2CC6FA-C204-42DD-A95B-1C60D06B36FE");
constexpr DWORD kConcurrentWrites = 15;

// Starts this test program again as another process that runs the one disabled
// test below (PowerStoreOtherProcess) with the action, in the same state root
// (the environment is inherited). Its descriptor 3 is `signal` when that is not
// -1. The pid, or -1.
pid_t StartOtherProcess(const std::string& action, int signal = -1)
{
    return plat::testing::StartTestInOtherProcess("PowerStoreOtherProcess.DISABLED_Act", "POWER_TEST_ACTION=" + action,
                                                  signal);
}

// The exit code, or 100 for a process that did not exit by itself.
int Reap(pid_t pid) { return plat::testing::WaitForTestProcess(pid, 100); }

// One process's share of TwoProcessesWritingAtOnceLoseNothing: the number of
// writes that failed.
int WriteOwnValues(bool first)
{
    const GUID& s = GUID_TYPICAL_POWER_SAVINGS;
    int failures = 0;
    for (DWORD i = 0; i < kConcurrentWrites; ++i) {
        const GUID& setting = first ? GUID_STANDBY_TIMEOUT : GUID_HIBERNATE_TIMEOUT;
        failures += plat::PowerWriteACValueIndex(&s, &GUID_SLEEP_SUBGROUP, &setting, 1000 + i) != 0;
        const GUID& other = first ? GUID_DISK_POWERDOWN_TIMEOUT : GUID_VIDEO_POWERDOWN_TIMEOUT;
        const GUID& otherGroup = first ? GUID_DISK_SUBGROUP : GUID_VIDEO_SUBGROUP;
        failures += plat::PowerWriteDCValueIndex(&s, &otherGroup, &other, 2000 + i) != 0;
    }
    return failures;
}

class PowerStoreTest : public ::testing::Test {
protected:
    ~PowerStoreTest() override { plat::PowerClearInjectedFailures(); }

    static std::vector<GUID> Schemes()
    {
        std::vector<GUID> out;
        GUID g;
        for (DWORD i = 0; plat::PowerEnumerate(ACCESS_SCHEME, nullptr, i, &g) == ERROR_SUCCESS; ++i) out.push_back(g);
        return out;
    }
    static DWORD AC(const GUID& scheme, const GUID& subgroup, const GUID& setting)
    {
        DWORD v = 0xDEAD;
        EXPECT_EQ(plat::PowerReadACValueIndex(&scheme, &subgroup, &setting, &v), ERROR_SUCCESS);
        return v;
    }
    static DWORD DC(const GUID& scheme, const GUID& subgroup, const GUID& setting)
    {
        DWORD v = 0xDEAD;
        EXPECT_EQ(plat::PowerReadDCValueIndex(&scheme, &subgroup, &setting, &v), ERROR_SUCCESS);
        return v;
    }
    plat::testing::TempStateRoot m_root;
};

TEST_F(PowerStoreTest, AFreshMachineHasTheThreeDefaultSchemesAndEverySetting)
{
    EXPECT_EQ(Schemes(), (std::vector<GUID>{GUID_TYPICAL_POWER_SAVINGS, GUID_MAX_POWER_SAVINGS, GUID_MIN_POWER_SAVINGS}));
    GUID active;
    ASSERT_EQ(plat::PowerGetActiveScheme(&active), ERROR_SUCCESS);
    EXPECT_EQ(active, GUID_TYPICAL_POWER_SAVINGS);
    std::u16string name;
    ASSERT_EQ(plat::PowerReadFriendlyName(&GUID_MIN_POWER_SAVINGS, nullptr, nullptr, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"High performance");

    const std::vector<std::pair<GUID, GUID>> settings = {
        {GUID_DISK_SUBGROUP, GUID_DISK_POWERDOWN_TIMEOUT},
        {GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT},
        {GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT},
        {GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_TIMEOUT},
        {GUID_USB_SUBGROUP, GUID_USB_SELECTIVE_SUSPEND},
        {GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_FASTS4_POLICY},
        {GUID_VIDEO_SUBGROUP, GUID_VIDEO_ADAPTIVE_POWERDOWN},
        {GUID_SYSTEM_BUTTON_SUBGROUP, GUID_POWERBUTTON_ACTION},
        {GUID_SYSTEM_BUTTON_SUBGROUP, GUID_SLEEPBUTTON_ACTION},
        {GUID_SYSTEM_BUTTON_SUBGROUP, GUID_USERINTERFACEBUTTON_ACTION},
        {GUID_WIRELESS_SUBGROUP, GUID_WIRELESS_POWER_SAVING_MODE},
        {GUID_PCIEXPRESS_SETTINGS_SUBGROUP, GUID_PCIEXPRESS_ASPM_POLICY},
        {GUID_SEARCH_INDEXING_SUBGROUP, GUID_INDEXING_POWER_MODE},
        {GUID_MULTIMEDIA_SUBGROUP, GUID_WHEN_SHARING_MEDIA},
        {GUID_SYSTEM_BUTTON_SUBGROUP, GUID_LIDSWITCH_ACTION},
        {GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MINIMUM},
        {GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MAXIMUM},
        {NO_SUBGROUP_GUID, GUID_LOCK_CONSOLE_ON_WAKE},
    };
    for (const GUID& scheme : Schemes()) {
        for (const auto& [subgroup, setting] : settings) {
            SCOPED_TRACE(plat::Utf16ToUtf8(plat::UuidToString(setting)));
            DWORD v = 0;
            EXPECT_EQ(plat::PowerReadACValueIndex(&scheme, &subgroup, &setting, &v), ERROR_SUCCESS);
            EXPECT_EQ(plat::PowerReadDCValueIndex(&scheme, &subgroup, &setting, &v), ERROR_SUCCESS);
            // Every setting is either numeric with a range or has named values.
            plat::PowerValueRange range;
            std::u16string first;
            EXPECT_TRUE(plat::PowerReadValueRange(&subgroup, &setting, &range) == ERROR_SUCCESS ||
                        plat::PowerReadPossibleFriendlyName(&subgroup, &setting, 0, &first) == ERROR_SUCCESS);
        }
    }
    EXPECT_EQ(AC(GUID_TYPICAL_POWER_SAVINGS, GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT), 1800u);
    EXPECT_EQ(DC(GUID_TYPICAL_POWER_SAVINGS, GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT), 900u);
    // Reading creates nothing: the file appears with the first change.
    EXPECT_FALSE(std::filesystem::exists(plat::PowerSchemeStorePath()));
}

TEST_F(PowerStoreTest, FailuresAnswerWithTheirWindowsCodes)
{
    const GUID missing = MakeGuid("99999999-9999-4999-8999-999999999999");
    DWORD v = 0;
    GUID g = GUID_TYPICAL_POWER_SAVINGS;
    std::u16string text;
    struct Case {
        const char* name;
        std::function<DWORD()> call;
        DWORD code;
    } cases[] = {
        {"read of a missing scheme",
         [&] { return plat::PowerReadACValueIndex(&missing, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, &v); },
         ERROR_FILE_NOT_FOUND},
        {"read of a missing setting",
         [&] { return plat::PowerReadDCValueIndex(&GUID_TYPICAL_POWER_SAVINGS, &GUID_SLEEP_SUBGROUP, &missing, &v); },
         ERROR_FILE_NOT_FOUND},
        {"setting under another subgroup",
         [&] {
             return plat::PowerReadACValueIndex(&GUID_TYPICAL_POWER_SAVINGS, &GUID_DISK_SUBGROUP,
                                                &GUID_STANDBY_TIMEOUT, &v);
         },
         ERROR_FILE_NOT_FOUND},
        {"write to a missing scheme",
         [&] { return plat::PowerWriteACValueIndex(&missing, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 1); },
         ERROR_FILE_NOT_FOUND},
        {"name of a missing scheme", [&] { return plat::PowerReadFriendlyName(&missing, nullptr, nullptr, &text); },
         ERROR_FILE_NOT_FOUND},
        {"activate a missing scheme", [&] { return plat::PowerSetActiveScheme(&missing); }, ERROR_FILE_NOT_FOUND},
        {"delete a missing scheme", [&] { return plat::PowerDeleteScheme(&missing); }, ERROR_FILE_NOT_FOUND},
        {"delete the active scheme", [&] { return plat::PowerDeleteScheme(&GUID_TYPICAL_POWER_SAVINGS); },
         ERROR_ACCESS_DENIED},
        {"duplicate onto an existing scheme",
         [&] { return plat::PowerDuplicateScheme(&GUID_MAX_POWER_SAVINGS, &g); }, ERROR_ALREADY_EXISTS},
        {"duplicate with no random bytes for the new GUID",
         [&] {
             plat::ComSetGuidRandomSource([](unsigned char*, int) { return 0; });
             GUID target = GUID_NULL;
             const DWORD rc = plat::PowerDuplicateScheme(&GUID_MAX_POWER_SAVINGS, &target);
             plat::ComSetGuidRandomSource(nullptr);
             return rc;
         },
         ERROR_GEN_FAILURE},
        {"duplicate a missing scheme",
         [&] {
             GUID target = kCustom;
             return plat::PowerDuplicateScheme(&missing, &target);
         },
         ERROR_FILE_NOT_FOUND},
        {"create an existing subgroup", [&] { return plat::PowerCreateSetting(&GUID_DISK_SUBGROUP, &GUID_DISK_SUBGROUP); },
         ERROR_ALREADY_EXISTS},
        {"enumerate past the end", [&] { return plat::PowerEnumerate(ACCESS_SCHEME, nullptr, 3, &g); },
         ERROR_NO_MORE_ITEMS},
        {"a null pointer", [&] { return plat::PowerGetActiveScheme(nullptr); }, ERROR_INVALID_PARAMETER},
        {"a default index for no personality",
         [&] { return plat::PowerWriteACDefaultIndex(&kCustom, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 0); },
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::SetLastError(0);
        EXPECT_EQ(c.call(), c.code);
        EXPECT_EQ(plat::GetLastError(), c.code);
    }
    EXPECT_EQ(Schemes().size(), 3u) << "no failed call changed the store";
}

TEST_F(PowerStoreTest, InjectedFailuresHitOnlyTheirTargetAndCount)
{
    plat::PowerInjectFailure({"PowerWriteACValueIndex", ERROR_ACCESS_DENIED, GUID_STANDBY_TIMEOUT, 2, {}});
    const GUID& s = GUID_TYPICAL_POWER_SAVINGS;
    EXPECT_EQ(plat::PowerWriteACValueIndex(&s, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 60), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::PowerWriteACValueIndex(&s, &GUID_SLEEP_SUBGROUP, &GUID_HIBERNATE_TIMEOUT, 70), ERROR_SUCCESS);
    EXPECT_EQ(plat::PowerWriteDCValueIndex(&s, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 80), ERROR_SUCCESS);
    EXPECT_EQ(plat::PowerWriteACValueIndex(&s, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 60), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::PowerWriteACValueIndex(&s, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 60), ERROR_SUCCESS);
    EXPECT_EQ(AC(s, GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT), 60u);
    EXPECT_EQ(AC(s, GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_TIMEOUT), 70u);

    // A failure whose last error differs from its result (the caller's last-error
    // rule sees 0).
    plat::PowerInjectFailure({"PowerReadACValueIndex", ERROR_GEN_FAILURE, {}, 1, 0u});
    DWORD v = 0;
    EXPECT_EQ(plat::PowerReadACValueIndex(&s, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, &v), ERROR_GEN_FAILURE);
    EXPECT_EQ(plat::GetLastError(), 0u);
}

TEST_F(PowerStoreTest, DuplicatedSchemesCarryTheirSourceAndKeepCreationOrder)
{
    GUID target = kCustom;
    ASSERT_EQ(plat::PowerDuplicateScheme(&GUID_MAX_POWER_SAVINGS, &target), ERROR_SUCCESS);
    GUID fresh = GUID_NULL;
    ASSERT_EQ(plat::PowerDuplicateScheme(&GUID_TYPICAL_POWER_SAVINGS, &fresh), ERROR_SUCCESS);
    EXPECT_NE(fresh, GUID_NULL);
    EXPECT_EQ(Schemes(), (std::vector<GUID>{GUID_TYPICAL_POWER_SAVINGS, GUID_MAX_POWER_SAVINGS, GUID_MIN_POWER_SAVINGS,
                                            kCustom, fresh}));

    std::u16string name;
    ASSERT_EQ(plat::PowerReadFriendlyName(&kCustom, nullptr, nullptr, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"Power saver");
    EXPECT_EQ(AC(kCustom, GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT),
              AC(GUID_MAX_POWER_SAVINGS, GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT));

    // The copy is its own scheme from then on.
    ASSERT_EQ(plat::PowerWriteFriendlyName(&kCustom, nullptr, nullptr, u"Kestrova \"Night\"\tscheme\n"), ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerWriteDCValueIndex(&kCustom, &GUID_VIDEO_SUBGROUP, &GUID_VIDEO_POWERDOWN_TIMEOUT, 42),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerReadFriendlyName(&kCustom, nullptr, nullptr, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"Kestrova \"Night\"\tscheme\n");
    EXPECT_EQ(DC(kCustom, GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT), 42u);
    EXPECT_NE(DC(GUID_MAX_POWER_SAVINGS, GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT), 42u);

    ASSERT_EQ(plat::PowerSetActiveScheme(&kCustom), ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerDeleteScheme(&GUID_TYPICAL_POWER_SAVINGS), ERROR_SUCCESS);
    EXPECT_EQ(Schemes(), (std::vector<GUID>{GUID_MAX_POWER_SAVINGS, GUID_MIN_POWER_SAVINGS, kCustom, fresh}));
    // Its personality stays.
    EXPECT_EQ(plat::PowerWriteACDefaultIndex(&GUID_TYPICAL_POWER_SAVINGS, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 0),
              ERROR_SUCCESS);
}

TEST_F(PowerStoreTest, CustomSettingsGetTextsPossibleValuesDefaultsAndAttributes)
{
    ASSERT_EQ(plat::PowerCreateSetting(&kSubgroup, &kSubgroup), ERROR_SUCCESS);
    EXPECT_EQ(plat::PowerCreateSetting(&kSubgroup, &kSubgroup), ERROR_ALREADY_EXISTS);
    // A text written for a setting that the subgroup does not hold yet makes it.
    ASSERT_EQ(plat::PowerWriteDescription(nullptr, &kSubgroup, &kSetting, u"Whether managed."), ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerWriteFriendlyName(nullptr, &kSubgroup, &kSetting, u"Management"), ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerWriteFriendlyName(nullptr, &kSubgroup, nullptr, u"Kestrova Subgroup"), ERROR_SUCCESS);
    for (DWORD i = 0; i < 2; ++i) {
        ASSERT_EQ(plat::PowerCreatePossibleSetting(&kSubgroup, &kSetting, i), ERROR_SUCCESS);
        ASSERT_EQ(plat::PowerWritePossibleFriendlyName(&kSubgroup, &kSetting, i, i ? u"Yes" : u"No"), ERROR_SUCCESS);
    }
    ASSERT_EQ(plat::PowerWriteACDefaultIndex(&GUID_MAX_POWER_SAVINGS, &kSubgroup, &kSetting, 1), ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerWriteSettingAttributes(&kSubgroup, &kSetting, POWER_ATTRIBUTE_HIDE), ERROR_SUCCESS);
    // A setting can only join a subgroup that exists.
    const GUID noSuchSubgroup = MakeGuid("AAAAAAAA-0000-4000-8000-000000000000");
    EXPECT_EQ(plat::PowerWriteDescription(nullptr, &noSuchSubgroup, &kCustom, u"x"), ERROR_FILE_NOT_FOUND);

    std::u16string text;
    ASSERT_EQ(plat::PowerReadFriendlyName(nullptr, &kSubgroup, nullptr, &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Kestrova Subgroup");
    ASSERT_EQ(plat::PowerReadDescription(nullptr, &kSubgroup, &kSetting, &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Whether managed.");
    ASSERT_EQ(plat::PowerReadPossibleFriendlyName(&kSubgroup, &kSetting, 1, &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Yes");
    DWORD attributes = 0;
    ASSERT_EQ(plat::PowerReadSettingAttributes(&kSubgroup, &kSetting, &attributes), ERROR_SUCCESS);
    EXPECT_EQ(attributes, POWER_ATTRIBUTE_HIDE);
    GUID g;
    ASSERT_EQ(plat::PowerEnumerate(ACCESS_INDIVIDUAL_SETTING, &kSubgroup, 0, &g), ERROR_SUCCESS);
    EXPECT_EQ(g, kSetting);
    EXPECT_EQ(plat::PowerEnumerate(ACCESS_INDIVIDUAL_SETTING, &kSubgroup, 1, &g), ERROR_NO_MORE_ITEMS);

    // Schemes without a value of their own read the default; their own value wins.
    EXPECT_EQ(AC(GUID_MIN_POWER_SAVINGS, kSubgroup, kSetting), 1u);
    EXPECT_EQ(DC(GUID_MIN_POWER_SAVINGS, kSubgroup, kSetting), 0u);
    ASSERT_EQ(plat::PowerWriteACValueIndex(&GUID_MIN_POWER_SAVINGS, &kSubgroup, &kSetting, 0), ERROR_SUCCESS);
    EXPECT_EQ(AC(GUID_MIN_POWER_SAVINGS, kSubgroup, kSetting), 0u);
    EXPECT_EQ(AC(GUID_TYPICAL_POWER_SAVINGS, kSubgroup, kSetting), 1u);
}

TEST_F(PowerStoreTest, ChangesPersistAndAnotherProcessSeesThem)
{
    const GUID& s = GUID_MIN_POWER_SAVINGS;
    ASSERT_EQ(plat::PowerWriteACValueIndex(&s, &GUID_DISK_SUBGROUP, &GUID_DISK_POWERDOWN_TIMEOUT, 4321), ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerSetActiveScheme(&s), ERROR_SUCCESS);

    // The other process reads what this one wrote, and changes the store in turn.
    EXPECT_EQ(Reap(StartOtherProcess("read-then-duplicate")), 0);
    GUID active;
    ASSERT_EQ(plat::PowerGetActiveScheme(&active), ERROR_SUCCESS);
    EXPECT_EQ(active, kCustom);
    EXPECT_EQ(AC(kCustom, GUID_DISK_SUBGROUP, GUID_DISK_POWERDOWN_TIMEOUT), 4321u);

    // Readable by all, written by its owner alone, and no temporary file is left behind.
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(plat::PowerSchemeStorePath()).parent_path();
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(plat::PowerSchemeStorePath()).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "schemes.txt" || name == "schemes.txt.lock") << name;
    }
}

// Each rewrite renames a new file over the store: the file held open from
// before a change loses its name only when the change rewrote the store.
TEST_F(PowerStoreTest, AChangeThatLeavesTheStoreAsItIsWritesNothing)
{
    const auto stillNamed = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
    };
    const GUID& s = GUID_TYPICAL_POWER_SAVINGS;
    // A fresh machine's first change writes the file, even one that keeps the default.
    ASSERT_EQ(plat::PowerWriteACValueIndex(&s, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 1800), ERROR_SUCCESS);
    const int held = ::open(plat::PowerSchemeStorePath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    ASSERT_EQ(plat::PowerWriteACValueIndex(&s, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 1800), ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerSetActiveScheme(&s), ERROR_SUCCESS);
    EXPECT_TRUE(stillNamed(held));

    ASSERT_EQ(plat::PowerWriteACValueIndex(&s, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 1801), ERROR_SUCCESS);
    EXPECT_FALSE(stillNamed(held));
    EXPECT_EQ(AC(s, GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT), 1801u);
    ::close(held);
}

TEST_F(PowerStoreTest, TwoProcessesWritingAtOnceLoseNothing)
{
    // Each process writes its own values; every write is a read-modify-write of
    // the whole file, so without the lock one would undo the other's. This one
    // starts once the other says it is writing.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t other = StartOtherProcess("write-own-values", ready[1]);
    ::close(ready[1]);
    ASSERT_GT(other, 0);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const int failures = WriteOwnValues(false);
    EXPECT_EQ(Reap(other), 0);
    EXPECT_EQ(failures, 0);
    const GUID& s = GUID_TYPICAL_POWER_SAVINGS;
    EXPECT_EQ(AC(s, GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT), 1000 + kConcurrentWrites - 1);
    EXPECT_EQ(AC(s, GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_TIMEOUT), 1000 + kConcurrentWrites - 1);
    EXPECT_EQ(DC(s, GUID_DISK_SUBGROUP, GUID_DISK_POWERDOWN_TIMEOUT), 2000 + kConcurrentWrites - 1);
    EXPECT_EQ(DC(s, GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT), 2000 + kConcurrentWrites - 1);
}

TEST_F(PowerStoreTest, ADamagedStoreFileIsReportedAndLeftAsItIs)
{
    ASSERT_EQ(plat::PowerSetActiveScheme(&GUID_MIN_POWER_SAVINGS), ERROR_SUCCESS);
    std::string good;
    {
        std::ifstream in(plat::PowerSchemeStorePath());
        std::stringstream all;
        all << in.rdbuf();
        good = all.str();
    }
    const std::vector<std::string> damaged = {
        good.substr(0, good.size() - 5),                       // cut off
        "garbage\n",                                           // no header
        good + "value\t" + "not-a-guid\t1\t2\n",               // bad record
        good + "active\t381b4222-f694-41f0-9685-ff5bb260df2e\n", // a second active line
        good + "scheme\t11111111-2222-4333-8444-555555555555\tbad\\qescape\t\n",
    };
    for (const std::string& text : damaged) {
        std::ofstream(plat::PowerSchemeStorePath(), std::ios::trunc) << text;
        GUID g;
        DWORD v = 0;
        EXPECT_EQ(plat::PowerGetActiveScheme(&g), ERROR_INVALID_DATA);
        EXPECT_EQ(plat::PowerReadACValueIndex(&GUID_MIN_POWER_SAVINGS, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, &v),
                  ERROR_INVALID_DATA);
        EXPECT_EQ(plat::PowerSetActiveScheme(&GUID_MAX_POWER_SAVINGS), ERROR_INVALID_DATA);
        std::ifstream in(plat::PowerSchemeStorePath());
        std::stringstream all;
        all << in.rdbuf();
        EXPECT_EQ(all.str(), text) << "a write must not replace a store it could not read";
    }
}

} // namespace

// The other process of the tests above, started by them only.
TEST(PowerStoreOtherProcess, DISABLED_Act)
{
    const char* action = std::getenv("POWER_TEST_ACTION");
    if (action == nullptr) GTEST_SKIP() << "started by the power-store tests only";
    int code = 99;
    if (std::string(action) == "read-then-duplicate") {
        const GUID& s = GUID_MIN_POWER_SAVINGS;
        GUID active;
        DWORD v = 0;
        GUID target = kCustom;
        if (plat::PowerGetActiveScheme(&active) != 0 || active != s)
            code = 1;
        else if (plat::PowerReadACValueIndex(&s, &GUID_DISK_SUBGROUP, &GUID_DISK_POWERDOWN_TIMEOUT, &v) != 0 || v != 4321)
            code = 2;
        else if (plat::PowerDuplicateScheme(&s, &target) != 0)
            code = 3;
        else
            code = plat::PowerSetActiveScheme(&kCustom) == 0 ? 0 : 4;
    } else if (std::string(action) == "write-own-values") {
        // Descriptor 3 tells the test that the writes begin.
        const char byte = 'w';
        if (::write(3, &byte, 1) == 1) ::close(3);
        code = WriteOwnValues(true);
    }
    ::_exit(code);
}
