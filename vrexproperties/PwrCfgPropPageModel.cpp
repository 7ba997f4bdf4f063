#include "vrexproperties/PwrCfgPropPageModel.h"

#include <algorithm>
#include <exception>

#include "common/IntlHelper/CultureHelper.h"
#include "common/IntlHelper/WindowsLocaleTag.h"
#include "common/QXLog.h"
#include "common/QuorlanException.h"
#include "platform/base/Text.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/gui/Shell.h"

namespace {

class CPageLog {
    QX_CLASS_LOGGER("CPwrCfgPropPage")

public:
    template <class... A>
    static void Write(const log4cxx::LevelPtr& level, std::u16string_view format, const A&... args)
    {
        Log(level, format, args...);
    }
};

constexpr FILETIME kTicksPerSecond = 10'000'000ull;
constexpr FILETIME kTicksPerDay = 86400ull * kTicksPerSecond;
constexpr std::uint8_t kAllDays = 0x7F;
constexpr std::uint8_t kMondayToFriday = 0x1F;

// Seconds into the day of a task's time (its date means nothing).
std::uint32_t SecondOfDay(FILETIME time) { return static_cast<std::uint32_t>((time % kTicksPerDay) / kTicksPerSecond); }

bool Listed(const ProfileTaskSettings& task)
{
    if (task.Kind != ProfileTaskSettings::SetPowerState) return true;
    switch (task.PowerState) {
    case ProfileTaskSettings::Shutdown:
    case ProfileTaskSettings::Suspend:
    case ProfileTaskSettings::Hibernate:
    case ProfileTaskSettings::Reboot: return true;
    default: return false;
    }
}

class CRemoteVrexConnection final : public IVrexConnection {
public:
    HRESULT Initialize() override
    {
        try {
            m_runtime = std::make_unique<plat::remote::CRemotingRuntime>();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }
    HRESULT CreateInstance(CComPtr<IVrexProperties>* properties) override
    {
        if (!m_runtime) return CO_E_NOTINITIALIZED;
        return m_runtime->CreateInstance(CLSID_KestrovaQXService, IVrexProperties::kIID, properties->ReceiveVoid());
    }
    void Uninitialize() override { m_runtime.reset(); }

private:
    std::unique_ptr<plat::remote::CRemotingRuntime> m_runtime;
};

} // namespace

std::unique_ptr<IVrexConnection> MakeRemoteVrexConnection()
{
    RegisterServiceInterfaces();
    return std::make_unique<CRemoteVrexConnection>();
}

CPwrCfgPropPageModel::CPwrCfgPropPageModel(IVrexConnection& connection, const CWindowsLocaleTag& locale)
    : m_connection(connection), m_locale(locale)
{
}

CPwrCfgPropPageModel::~CPwrCfgPropPageModel() { Disconnect(); }

void CPwrCfgPropPageModel::ShowError(std::uint32_t id, HRESULT hr) const
{
    const std::u16string system = plat::SystemMessageText(static_cast<std::uint32_t>(hr));
    std::u16string text;
    try {
        text = GetResourceString(id, system, static_cast<std::uint32_t>(hr));
    } catch (const std::exception&) {
        text = system;
    }
    CPageLog::Write(qxlog::Error(), u"{0:%s}", text);
    plat::gui::MessageBoxW(0, text.c_str(), u"Kestrova", plat::gui::MB_OK | plat::gui::MB_ICONWARNING);
}

HRESULT CPwrCfgPropPageModel::Connect()
{
    if (m_connected) return S_OK;
    if (const HRESULT hr = m_connection.Initialize(); FAILED(hr)) {
        ShowError(IDS_COM_FAILED, hr);
        return hr;
    }
    if (const HRESULT hr = m_connection.CreateInstance(&m_properties); FAILED(hr) || !m_properties) {
        m_properties = nullptr;
        const HRESULT failure = FAILED(hr) ? hr : E_NOINTERFACE;
        ShowError(IDS_CONNECT_FAILED, failure);
        m_connection.Uninitialize();
        return failure;
    }
    m_connected = true;
    return S_OK;
}

void CPwrCfgPropPageModel::Disconnect()
{
    if (!m_connected) return;
    m_properties = nullptr;
    m_connection.Uninitialize();
    m_connected = false;
}

HRESULT CPwrCfgPropPageModel::Load()
{
    if (const HRESULT hr = Connect(); FAILED(hr)) return hr;

    m_profileEnforced = 0;
    if (SUCCEEDED(m_properties->IsProfileEnabled(&m_profileEnforced)) && m_profileEnforced != 0) {
        std::vector<std::uint8_t> blob;
        if (const HRESULT hr = m_properties->GetProfile(&blob); FAILED(hr)) {
            Disconnect();
            ShowError(IDS_PROFILE_FAILED, hr);
            return hr;
        }
        CSerializableProfile profile;
        try {
            profile.Deserialize(std::span<const std::uint8_t>(blob));
            m_profile = std::move(profile);
        } catch (const CQuorlanException&) {
            // Shown as no profile rather than as half of one; the reader logged its reason.
            CPageLog::Write(qxlog::Warn(), u"The service's profile of {0:%u} bytes could not be read and is not shown.",
                            static_cast<std::uint64_t>(blob.size()));
            m_profile = CSerializableProfile();
            m_profileEnforced = 0;
        }
    }

    m_overrideAllowed = 0;
    const HRESULT r = m_properties->IsOverrideAllowed(&m_overrideAllowed);
    if (FAILED(r) || m_overrideAllowed == 0) {
        m_overrideVisible = false;
        m_overrideChecked = false;
    } else {
        std::int32_t value = 0;
        if (FAILED(m_properties->GetOverrideBrindle(&value))) value = 0;
        m_overrideVisible = true;
        m_overrideEnabled = true;
        m_overrideChecked = value != 0;
    }
    // The page holds no connection past a failure: its threads would outlive a
    // page closed without applying.
    if (FAILED(r)) Disconnect();
    return r;
}

void CPwrCfgPropPageModel::Refresh()
{
    if (Load() != S_OK) {
        Disconnect();
        return;
    }
    m_schedule.clear();
    m_settings.clear();
    if (m_profileEnforced == 0) {
        m_listsEnabled = false;
        Disconnect();
        return;
    }
    m_listsEnabled = true;
    try {
        std::vector<const ProfileTaskSettings*> tasks;
        for (const ProfileTaskSettings& task : m_profile.Tasks)
            if (Listed(task)) tasks.push_back(&task);
        std::stable_sort(tasks.begin(), tasks.end(), [](const ProfileTaskSettings* a, const ProfileTaskSettings* b) {
            const std::uint32_t ta = SecondOfDay(a->TimeOfDay), tb = SecondOfDay(b->TimeOfDay);
            if (ta != tb) return ta < tb;
            return a->DaysOfWeek < b->DaysOfWeek;
        });
        for (const ProfileTaskSettings* task : tasks)
            m_schedule.push_back({WhenText(*task), ActionText(*task),
                                  m_overrideAllowed != 0 ? OverrideText(*task) : GetResourceString(IDS_NO)});

        for (const ProfileSchemeRecord& s : m_profile.Schemes) {
            m_settings.push_back({s.Name, GetResourceString(IDS_MONITOR_PAIR, s.AC.MonitorsOffAfter, s.DC.MonitorsOffAfter),
                                  GetResourceString(IDS_DISK_PAIR, s.AC.DisksOffAfter, s.DC.DisksOffAfter),
                                  GetResourceString(IDS_STANDBY_PAIR, s.AC.StandbyAfter, s.DC.StandbyAfter),
                                  GetResourceString(IDS_HIBERNATE_PAIR, s.AC.HibernateAfter, s.DC.HibernateAfter)});
        }
        // The list keeps its rows sorted by name, as a list view sorted ascending
        // does: without regard to case, equal names in the order they came.
        std::stable_sort(m_settings.begin(), m_settings.end(), [](const SettingsRow& a, const SettingsRow& b) {
            return plat::ToUpperCopy(a.Name) < plat::ToUpperCopy(b.Name);
        });
    } catch (const std::exception& e) {
        CPageLog::Write(qxlog::Error(), u"The profile's rows could not be made: {0:%s}", plat::Utf8ToUtf16(e.what()));
    }
    Disconnect();
}

void CPwrCfgPropPageModel::OnOverrideClicked(bool checked)
{
    m_overrideChecked = checked;
    m_modified = true;
}

void CPwrCfgPropPageModel::OnApply()
{
    if (SUCCEEDED(Connect())) {
        if (m_modified && m_overrideAllowed != 0) {
            if (const HRESULT hr = m_properties->SetOverrideBrindle(m_overrideChecked ? 1 : 0); FAILED(hr))
                ShowError(IDS_SET_OVERRIDE_FAILED, hr);
            else
                CPageLog::Write(qxlog::Info(), u"The user's choice to keep their own power scheme was sent: {0:%d}",
                                m_overrideChecked ? 1 : 0);
        }
        Disconnect();
    }
    m_modified = false;
}

std::u16string CPwrCfgPropPageModel::DaysText(std::uint8_t mask) const
{
    mask &= kAllDays;
    if (mask == kAllDays) return GetResourceString(IDS_DAILY);
    // Exactly Monday to Friday: a mask with Saturday too lists its days.
    if (mask == kMondayToFriday)
        return GetResourceString(IDS_DAY_RANGE, GetResourceString(IDS_MONDAY), GetResourceString(IDS_MONDAY + 4));
    const std::int32_t first = m_locale.GetFirstDayOfWeek() % 7;
    std::u16string text;
    for (std::int32_t i = 0; i < 7; ++i) {
        const std::int32_t day = (first + i) % 7;
        if ((mask & (1u << day)) != 0) text += GetResourceString(IDS_MONDAY + static_cast<std::uint32_t>(day));
    }
    return text;
}

std::u16string CPwrCfgPropPageModel::WhenText(const ProfileTaskSettings& task) const
{
    const std::uint32_t second = SecondOfDay(task.TimeOfDay);
    SYSTEMTIME time;
    time.wYear = 1601;
    time.wMonth = 1;
    time.wDay = 1;
    time.wDayOfWeek = 1;
    time.wHour = static_cast<WORD>(second / 3600);
    time.wMinute = static_cast<WORD>(second / 60 % 60);
    time.wSecond = static_cast<WORD>(second % 60);
    return GetResourceString(IDS_WHEN, m_locale.FormatTime(time), DaysText(task.DaysOfWeek));
}

std::u16string CPwrCfgPropPageModel::ActionText(const ProfileTaskSettings& task) const
{
    if (task.Kind == ProfileTaskSettings::SetScheme) {
        std::u16string name;
        for (const ProfileSchemeRecord& s : m_profile.Schemes)
            if (s.Id == task.SchemeId) {
                name = s.Name;
                break;
            }
        return GetResourceString(IDS_SETTINGS, name);
    }
    if (task.Kind == ProfileTaskSettings::SetPowerState) {
        switch (task.PowerState) {
        case ProfileTaskSettings::Shutdown: return GetResourceString(IDS_SHUTDOWN);
        case ProfileTaskSettings::Suspend: return GetResourceString(IDS_SUSPEND);
        case ProfileTaskSettings::Hibernate: return GetResourceString(IDS_HIBERNATE);
        case ProfileTaskSettings::Reboot: return GetResourceString(IDS_REBOOT);
        default: return GetResourceString(IDS_UNKNOWN_STATE);
        }
    }
    return GetResourceString(IDS_UNKNOWN_TASK);
}

std::u16string CPwrCfgPropPageModel::OverrideText(const ProfileTaskSettings& task) const
{
    if (task.Kind != ProfileTaskSettings::SetScheme) return GetResourceString(IDS_NOT_APPLICABLE);
    return GetResourceString(task.UseCustomSchemeIfAllowed != 0 ? IDS_YES : IDS_NO);
}
