// The configuration manager's single values of the service key, the ids the
// server gives the client and the scripts folder.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>

#include "common/CryptoHelper.h"
#include "common/AtomicFile.h"
#include "common/ErrorReporting.h"
#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"

bool CClientConfigMgr::GetAdaptiveEnabled() const
{
    const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false);
    return key && GetRegistryBool(key, configvalues::kEnableAdaptiveProfiles, false);
}

bool CClientConfigMgr::GetTurnOnDisplayOnWake() const
{
    const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false);
    return key && GetRegistryBool(key, configvalues::kTurnOnDisplayOnWake, false);
}

float CClientConfigMgr::GetAdaptiveThreshold() const
{
    const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false);
    const std::int32_t thousandths =
        key ? GetRegistryDWORD(key, configvalues::kAdaptiveThreshold, configvalues::kDefaultAdaptiveThreshold)
            : configvalues::kDefaultAdaptiveThreshold;
    return static_cast<float>(thousandths) / 1000.0f;
}

void CClientConfigMgr::SetAdaptiveThreshold(float threshold)
{
    CTraceScope trace(u"CClientConfigMgr::SetAdaptiveThreshold");
    if (std::isnan(threshold)) ThrowSanityFailure(QX_HERE, u"The adaptive threshold is not a number");
    // Truncated toward zero, as the value has always been stored; a threshold
    // beyond what the value can hold is kept at its limit.
    const double thousandths = std::trunc(static_cast<double>(threshold) * 1000.0);
    const double clamped = std::clamp(thousandths, 0.0, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    LONG error = ERROR_SUCCESS;
    const plat::RegKey key = OpenServiceKey(KEY_SET_VALUE, true, &error);
    if (!key) ThrowOSError(QX_HERE, static_cast<std::uint32_t>(error), u"Could not open the service key to write {0:%s}",
                           configvalues::kAdaptiveThreshold);
    SetRegistryDWORD(key, configvalues::kAdaptiveThreshold, static_cast<std::int32_t>(clamped));
}

bool CClientConfigMgr::GetPreventNarcolepsy() const
{
    const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false);
    return key && GetRegistryBool(key, configvalues::kPreventNarcolepsy, false);
}

std::int32_t CClientConfigMgr::GetDefaultNarcolepsyDurationSeconds() const
{
    const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false);
    return key ? GetRegistryDWORD(key, configvalues::kPreventNarcolepsyDefaultMinutes,
                                  configvalues::kDefaultNarcolepsyMinutes)
               : configvalues::kDefaultNarcolepsyMinutes;
}

std::u16string CClientConfigMgr::GetPreferredGroup()
{
    CTraceScope trace(u"CClientConfigMgr::GetPreferredGroup");
    const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false);
    std::lock_guard lock(m_lastReadLock);
    if (!key) return m_preferredGroup;
    std::u16string group;
    if (configvalues::ReadBoundedString(key, configvalues::kPreferredGroup, configvalues::kMaxPreferredGroupChars, group)) {
        m_preferredGroup = group;
        Log(qxlog::Debug(), u"CClientConfigMgr::GetPreferredGroup() -> Preferred group is {0:%s}", m_preferredGroup);
    } else {
        m_preferredGroup.clear();
        Log(qxlog::Debug(), u"CClientConfigMgr::GetPreferredGroup() -> There is no preferred group");
    }
    return m_preferredGroup;
}

std::u16string CClientConfigMgr::GetMeasuredPowerExtensionPath()
{
    CTraceScope trace(u"CClientConfigMgr::GetMeasuredPowerExtensionPath");
    const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false);
    std::lock_guard lock(m_lastReadLock);
    if (!key) return m_measuredPowerExtensionPath;
    std::u16string path;
    if (configvalues::ReadBoundedString(key, configvalues::kMeasuredPowerExtension, configvalues::kMaxExtensionPathChars,
                                        path)) {
        m_measuredPowerExtensionPath = path;
        Log(qxlog::Debug(), u"CClientConfigMgr::GetMeasuredPowerExtensionPath() -> measured power extension is {0:%s}",
            m_measuredPowerExtensionPath);
    } else {
        m_measuredPowerExtensionPath.clear();
        Log(qxlog::Debug(), u"CClientConfigMgr::GetMeasuredPowerExtensionPath() -> There is no measured power extension");
    }
    return m_measuredPowerExtensionPath;
}

std::u16string CClientConfigMgr::GetServerId() const
{
    CCriticalSectionLock lock(m_lock);
    return m_serverId;
}

void CClientConfigMgr::SetServerId(const std::u16string& serverId)
{
    CTraceScope trace(u"CClientConfigMgr::SetServerId");
    CCriticalSectionLock lock(m_lock);
    // A new server's client starts from the defaults until that server sends its own.
    if (m_source != SourceXml) ClearConfig();
    m_serverId = serverId;
    LONG error = ERROR_SUCCESS;
    const plat::RegKey key = OpenServiceKey(KEY_SET_VALUE, true, &error);
    if (key) {
        // The characters without a terminating NUL.
        std::vector<BYTE> data;
        data.reserve(serverId.size() * 2);
        for (char16_t c : serverId) {
            data.push_back(static_cast<BYTE>(c & 0xFF));
            data.push_back(static_cast<BYTE>(c >> 8));
        }
        error = plat::RegSetValueEx(key, configvalues::kServerId, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    }
    if (error != ERROR_SUCCESS) Log(qxlog::Error(), u"Could not save server id, error={0:%d}", error);
}

void CClientConfigMgr::SetGroupInfo(const std::u16string& first, const std::u16string& second,
                                    const std::u16string& third, const std::u16string& fourth)
{
    CTraceScope trace(u"CClientConfigMgr::SetGroupInfo");
    CCriticalSectionLock lock(m_lock);
    m_groupInfo[0] = first;
    m_groupInfo[1] = second;
    m_groupInfo[2] = third;
    m_groupInfo[3] = fourth;
}

void CClientConfigMgr::SetClientId(const std::u16string& clientId)
{
    CTraceScope trace(u"CClientConfigMgr::SetClientId");
    CCriticalSectionLock lock(m_lock);
    std::u16string id = clientId;
    if (id.empty()) {
        GUID guid;
        const HRESULT hr = m_collaborators.createGuid(&guid);
        if (hr != S_OK) {
            // An empty id would only be replaced by yet another one at the next read.
            Log(qxlog::Error(), u"Failed to generate a new client Id, error=0x{0:%lx}", static_cast<std::uint32_t>(hr));
            return;
        }
        id = plat::GuidToString(guid);
    }
    if (m_collaborators.properties->SaveUniqueId(id))
        Log(qxlog::Info(), u"Changed client Id to '{0:%s}'", id);
    else
        Log(qxlog::Error(), u"Error changing client Id to '{0:%s}'", id);
}

bool CClientConfigMgr::IsWOLProxy() const
{
    CCriticalSectionLock lock(m_lock);
    return m_wolProxy;
}

void CClientConfigMgr::SaveScript(const std::u16string& name, const std::u16string& text)
{
    CTraceScope trace(u"CClientConfigMgr::SaveScript", u"name", name);
    const std::u16string folder = m_collaborators.properties->GetScriptsDir();
    if (folder.empty() || folder.front() != u'/')
        ThrowSanityFailure(QX_HERE, u"The scripts folder '{0:%s}' is not an absolute path", folder);
    // Session programs run the scripts as their users: readable, written by root alone.
    CreateDirectoryRecursive(folder, 0755);
    const std::u16string fileName = CCryptoHelper().HashString(name);
    // What HashString makes: 20 to 40 lower-case hexadecimal digits. Anything else
    // must never become a path.
    static const std::regex kHexName("^[0-9a-f]{1,40}$");
    if (!std::regex_match(ToUtf8(fileName), kHexName)) ThrowSanityFailure(QX_HERE, u"Invalid script file name!");
    WriteFileAtomically(JoinPath(folder, fileName), ToUtf8(text), 0644);
}
