#include "vrexproperties/PwrCfgPropPageModel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "VrexPropertiesStrings.h"
#include "common/IntlHelper/CultureHelper.h"
#include "common/IntlHelper/WindowsLocaleTag.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "platform/gui/Shell.h"
#include "platform/nls/Resources.h"

namespace {

using Task = ProfileTaskSettings;

constexpr FILETIME kMinute = 60ull * 10'000'000ull;

class FakeProperties : public CUnknownImpl<IVrexProperties> {
public:
    HRESULT GetProfile(std::vector<std::uint8_t>* blob) override
    {
        ++profileCalls;
        if (FAILED(profileResult)) return profileResult;
        *blob = this->blob;
        return S_OK;
    }
    HRESULT IsProfileEnabled(std::int32_t* enabled) override
    {
        *enabled = this->enabled;
        return S_OK;
    }
    HRESULT IsOverrideAllowed(std::int32_t* allowed) override
    {
        *allowed = this->allowed;
        return allowedResult;
    }
    HRESULT GetOverrideBrindle(std::int32_t* value) override
    {
        *value = overrideValue;
        return S_OK;
    }
    HRESULT SetOverrideBrindle(std::int32_t value) override
    {
        sent.push_back(value);
        return setResult;
    }

    std::vector<std::uint8_t> blob;
    std::int32_t enabled = 1;
    std::int32_t allowed = 1;
    std::int32_t overrideValue = 0;
    HRESULT profileResult = S_OK;
    HRESULT allowedResult = S_OK;
    HRESULT setResult = S_OK;
    int profileCalls = 0;
    std::vector<std::int32_t> sent;
};

class FakeConnection : public IVrexConnection {
public:
    HRESULT Initialize() override
    {
        if (FAILED(initializeResult)) return initializeResult;
        ++open;
        return S_OK;
    }
    HRESULT CreateInstance(CComPtr<IVrexProperties>* out) override
    {
        if (FAILED(createResult)) return createResult;
        *out = properties.Get();
        return S_OK;
    }
    void Uninitialize() override { --open; }

    CComPtr<FakeProperties> properties = MakeComObject<FakeProperties>();
    HRESULT initializeResult = S_OK;
    HRESULT createResult = S_OK;
    int open = 0;
};

Task At(int hour, int minute, std::uint8_t days, std::int32_t kind = Task::SetPowerState,
        std::int32_t state = Task::Shutdown)
{
    Task t;
    t.Kind = kind;
    t.PowerState = state;
    t.TimeOfDay = static_cast<FILETIME>(hour * 60 + minute) * kMinute + 400ull * 365 * 86400 * 10'000'000ull;
    t.DaysOfWeek = days;
    return t;
}

ProfileSchemeRecord Scheme(std::int32_t id, std::u16string name)
{
    ProfileSchemeRecord s;
    s.Id = id;
    s.Name = std::move(name);
    s.AC = {60, 300, 600, 3600};
    s.DC = {30, 120, 300, -1};
    return s;
}

class PwrCfgPropPageModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CCultureHelper::ResetInstanceForTesting();
        CCultureHelper::InitInstance(KestrovaStrings_VrexProperties(), &m_us);
        plat::gui::SetDesktopShell(&m_shell);
    }
    void TearDown() override
    {
        plat::gui::SetDesktopShell(nullptr);
        CCultureHelper::ResetInstanceForTesting();
    }

    void SetProfile(std::vector<Task> tasks, std::vector<ProfileSchemeRecord> schemes = {})
    {
        CSerializableProfile p;
        p.Description = u"Office";
        p.AllowCustomScheme = true;
        p.Tasks = std::move(tasks);
        p.Schemes = std::move(schemes);
        m_connection.properties->blob = p.Serialize();
    }
    std::vector<std::u16string> Column(int c) const
    {
        std::vector<std::u16string> out;
        for (const ScheduleRow& r : m_model.ScheduleRows()) out.push_back(c == 0 ? r.When : c == 1 ? r.Action : r.Override);
        return out;
    }
    std::vector<std::u16string> Boxes() const
    {
        std::vector<std::u16string> out;
        for (const auto& call : m_shell.Calls()) out.push_back(call.text);
        return out;
    }

    testsupport::ScopedStateRoot m_root;
    CWindowsLocaleTag m_us{1033};
    CWindowsLocaleTag m_german{1031};
    plat::gui::RecordingShell m_shell;
    FakeConnection m_connection;
    CPwrCfgPropPageModel m_model{m_connection, m_us};
};

TEST_F(PwrCfgPropPageModelTest, DaysFollowTheLocalesWeek)
{
    CPwrCfgPropPageModel german(m_connection, m_german);
    const Task mondayWednesday = At(10, 5, Task::Monday | Task::Wednesday);
    EXPECT_EQ(german.WhenText(mondayWednesday), u"10:05, MW");
    EXPECT_EQ(m_model.WhenText(At(10, 5, Task::Sunday | Task::Monday)), u"10:05 AM, SuM");
    const struct {
        std::uint8_t days;
        const char16_t* text;
    } cases[] = {
        {0x1F, u"M-F"},
        {0x3F, u"MTWThFSa"}, // Monday to Saturday lists its Saturday
        {0x7F, u"Daily"},
        {0x5F, u"MTWThFSu"}, // the week starts on Monday
        {0, u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(german.WhenText(At(22, 0, c.days)), std::u16string(u"22:00, ") + c.text) << int(c.days);
}

TEST_F(PwrCfgPropPageModelTest, RowsOfTheEnforcedProfileInTimeOrder)
{
    Task scheme = At(7, 30, 0x1F, Task::SetScheme);
    scheme.SchemeId = 2;
    scheme.UseCustomSchemeIfAllowed = 1;
    Task unknownScheme = At(7, 30, 0x01, Task::SetScheme);
    unknownScheme.SchemeId = 9;
    SetProfile({At(23, 0, 0x7F, Task::SetPowerState, Task::Hibernate), scheme,
                At(12, 0, 0x7F, Task::SetPowerState, Task::Adaptive), At(6, 0, 0x40, Task::SetPowerState, Task::Reboot),
                unknownScheme, At(8, 15, 0x02, Task::SetPowerState, Task::Suspend)},
               {Scheme(2, u"work"), Scheme(1, u"Night"), Scheme(3, u"Away")});
    m_model.Refresh();
    EXPECT_EQ(m_connection.open, 0);
    EXPECT_TRUE(m_model.ListsEnabled());
    // The adaptive task is left out; equal times go by their days, smaller first.
    EXPECT_EQ(Column(0), (std::vector<std::u16string>{u"6:00 AM, Su", u"7:30 AM, M", u"7:30 AM, M-F", u"8:15 AM, T",
                                                      u"11:00 PM, Daily"}));
    EXPECT_EQ(Column(1), (std::vector<std::u16string>{u"Reboot", u"Settings: ", u"Settings: work", u"Suspend",
                                                      u"Hibernate"}));
    EXPECT_EQ(Column(2), (std::vector<std::u16string>{u"N/A", u"no", u"yes", u"N/A", u"N/A"}));
    ASSERT_EQ(m_model.SettingsRows().size(), 3u);
    EXPECT_EQ(m_model.SettingsRows()[0].Name, u"Away");
    EXPECT_EQ(m_model.SettingsRows()[1].Name, u"Night");
    EXPECT_EQ(m_model.SettingsRows()[2].Name, u"work");
    const SettingsRow& s = m_model.SettingsRows()[0];
    EXPECT_EQ(s.Monitor, u"300/120");
    EXPECT_EQ(s.Disk, u"600/300");
    EXPECT_EQ(s.Standby, u"60/30");
    EXPECT_EQ(s.Hibernate, u"3600/-1");
    EXPECT_TRUE(m_model.OverrideVisible());
    EXPECT_TRUE(m_model.OverrideEnabled());
    EXPECT_FALSE(m_model.OverrideChecked());
    EXPECT_TRUE(m_shell.Calls().empty());
}

// The settings list sorts by name as a list view sorted ascending does: capitals
// and small letters alike, equal names in the order the profile gives them.
TEST_F(PwrCfgPropPageModelTest, SettingsRowsSortWithoutRegardToCase)
{
    struct Case {
        std::vector<std::u16string> names, expected;
    } cases[] = {
        {{u"beta", u"Alpha", u"Gamma"}, {u"Alpha", u"beta", u"Gamma"}},
        {{u"Zulu", u"alpha", u"Mike"}, {u"alpha", u"Mike", u"Zulu"}},
        {{u"night", u"Day", u"NIGHT", u"Night"}, {u"Day", u"night", u"NIGHT", u"Night"}},
    };
    for (const Case& c : cases) {
        std::vector<ProfileSchemeRecord> schemes;
        for (std::size_t i = 0; i < c.names.size(); ++i) schemes.push_back(Scheme(static_cast<std::int32_t>(i), c.names[i]));
        SetProfile({}, schemes);
        m_model.Refresh();
        std::vector<std::u16string> shown;
        for (const SettingsRow& row : m_model.SettingsRows()) shown.push_back(row.Name);
        EXPECT_EQ(shown, c.expected) << plat::Utf16ToUtf8(c.names[0]);
    }
}

TEST_F(PwrCfgPropPageModelTest, WithoutOverrideTheBoxIsHiddenAndEveryRowSaysNo)
{
    Task scheme = At(7, 30, 0x1F, Task::SetScheme);
    scheme.UseCustomSchemeIfAllowed = 1;
    SetProfile({scheme, At(9, 0, 0x7F)});
    m_connection.properties->allowed = 0;
    m_connection.properties->overrideValue = 1;
    m_model.Refresh();
    EXPECT_FALSE(m_model.OverrideVisible());
    EXPECT_FALSE(m_model.OverrideChecked());
    EXPECT_EQ(Column(2), (std::vector<std::u16string>{u"no", u"no"}));

    // Not enforced: both lists empty and disabled.
    m_connection.properties->enabled = 0;
    m_model.Refresh();
    EXPECT_FALSE(m_model.ListsEnabled());
    EXPECT_TRUE(m_model.ScheduleRows().empty());
    EXPECT_EQ(m_connection.properties->profileCalls, 1);
    EXPECT_EQ(m_connection.open, 0);
}

TEST_F(PwrCfgPropPageModelTest, OnlyAClickMakesApplySendTheChoice)
{
    SetProfile({At(9, 0, 0x7F)});
    m_connection.properties->overrideValue = 1;
    m_model.Refresh();
    EXPECT_TRUE(m_model.OverrideChecked());
    m_model.OnApply();
    EXPECT_TRUE(m_connection.properties->sent.empty());

    m_model.OnOverrideClicked(false);
    EXPECT_TRUE(m_model.Modified());
    m_model.OnApply();
    m_model.OnOverrideClicked(true);
    m_model.OnApply();
    EXPECT_EQ(m_connection.properties->sent, (std::vector<std::int32_t>{0, 1}));
    EXPECT_FALSE(m_model.Modified());
    EXPECT_EQ(m_connection.open, 0);

    // The service's refusal (a caller without a session) is told with string 4.
    m_connection.properties->setResult = E_ACCESSDENIED;
    m_model.OnOverrideClicked(false);
    m_model.OnApply();
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].rfind(u"Failed to communicate user preferences to the client service.  Error = ", 0), 0u);
    EXPECT_NE(Boxes()[0].find(u"(0x80070005)"), std::u16string::npos) << plat::Utf16ToUtf8(Boxes()[0]);
    EXPECT_FALSE(m_model.Modified());
}

TEST_F(PwrCfgPropPageModelTest, FailuresAreToldAndNeverLeaveAConnection)
{
    SetProfile({At(9, 0, 0x7F)});
    m_model.Refresh();
    ASSERT_EQ(m_model.ScheduleRows().size(), 1u);

    // A failed connect keeps the lists.
    m_connection.createResult = HRESULT_RPC_S_SERVER_UNAVAILABLE;
    m_model.Refresh();
    EXPECT_EQ(m_model.ScheduleRows().size(), 1u);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].rfind(u"Unable to contact Kestrova Client Service. Error = ", 0), 0u);
    EXPECT_NE(Boxes()[0].find(u"(0x800706ba)"), std::u16string::npos) << plat::Utf16ToUtf8(Boxes()[0]);
    EXPECT_EQ(m_connection.open, 0);
    m_connection.createResult = S_OK;

    m_connection.initializeResult = E_OUTOFMEMORY;
    EXPECT_EQ(m_model.Connect(), E_OUTOFMEMORY);
    EXPECT_EQ(Boxes().back().rfind(u"Failed to initialize COM. Error = ", 0), 0u);
    m_connection.initializeResult = S_OK;

    // A failed GetProfile: string 2, disconnected.
    m_connection.properties->profileResult = E_FAIL;
    m_model.Refresh();
    EXPECT_EQ(Boxes().back().rfind(u"Unable to retrieve Brindle from Kestrova Client Service.  Error = ", 0), 0u);
    EXPECT_FALSE(m_model.Connected());
    EXPECT_EQ(m_connection.open, 0);
    m_connection.properties->profileResult = S_OK;

    // A failed IsOverrideAllowed after connecting disconnects too.
    m_connection.properties->allowedResult = E_FAIL;
    EXPECT_EQ(m_model.Load(), E_FAIL);
    EXPECT_FALSE(m_model.Connected());
    EXPECT_EQ(m_connection.open, 0);
    m_connection.properties->allowedResult = S_OK;

    // A truncated blob is no profile: the lists are emptied and disabled.
    const std::size_t boxes = Boxes().size();
    m_connection.properties->blob.pop_back();
    m_model.Refresh();
    EXPECT_FALSE(m_model.ListsEnabled());
    EXPECT_TRUE(m_model.ScheduleRows().empty());
    EXPECT_TRUE(m_model.Profile().Tasks.empty());
    EXPECT_EQ(Boxes().size(), boxes);
    EXPECT_EQ(m_connection.open, 0);
}

// The page's strings come from the satellite of the user's language when one is
// installed beside the program; a language without one gets the built-in table.
TEST_F(PwrCfgPropPageModelTest, ASatelliteOfTheLanguageGivesThePagesTexts)
{
    const std::filesystem::path satellite = m_root.Join("bin/1031/VrexProperties.strings");
    std::filesystem::create_directories(satellite.parent_path());
    std::ofstream(satellite, std::ios::binary)
        << "1\tKeine Verbindung zum Kestrova-Clientdienst. Fehler = {0:%s} (0x{1:%x})\n"
           "22\tHerunterfahren\n26\tnein\n27\tja\n28\tT\u00e4glich\n36\t{0:%s}, {1:%s}\n";
    plat::testing::SetModuleFileName(KestrovaStrings_VrexProperties(),
                                     plat::Utf8ToUtf16(m_root.Join("bin/VrexProperties")));
    CWindowsLocaleTag swiss{2055};
    const struct {
        CWindowsLocaleTag* locale;
        const char16_t *when, *action, *override, *box;
    } cases[] = {
        {&m_german, u"22:00, T\u00e4glich", u"Herunterfahren", u"nein", u"Keine Verbindung zum Kestrova-Clientdienst. Fehler = "},
        {&swiss, u"22:00, Daily", u"Shutdown", u"no", u"Unable to contact Kestrova Client Service. Error = "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.action));
        CCultureHelper::ResetInstanceForTesting();
        CCultureHelper::InitInstance(KestrovaStrings_VrexProperties(), c.locale);
        m_connection.properties->allowed = 0;
        SetProfile({At(22, 0, 0x7F)});
        CPwrCfgPropPageModel page(m_connection, *c.locale);
        page.Refresh();
        ASSERT_EQ(page.ScheduleRows().size(), 1u);
        EXPECT_EQ(page.ScheduleRows()[0].When, c.when);
        EXPECT_EQ(page.ScheduleRows()[0].Action, c.action);
        EXPECT_EQ(page.ScheduleRows()[0].Override, c.override);

        m_connection.createResult = HRESULT_RPC_S_SERVER_UNAVAILABLE;
        page.Refresh();
        m_connection.createResult = S_OK;
        ASSERT_FALSE(Boxes().empty());
        EXPECT_EQ(Boxes().back().rfind(c.box, 0), 0u) << plat::Utf16ToUtf8(Boxes().back());
    }
    plat::testing::ResetResources();
}

} // namespace
