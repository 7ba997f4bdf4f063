#include "tbni/kestrovaqxtbni/DocstoreStatus.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/ErrorReporting.h"
#include "common/IntlHelper/CultureHelper.h"
#include "platform/base/Clock.h"
#include "platform/com/ClassTable.h"
#include "platform/gui/Shell.h"
#include "platform/identity/Security.h"
#include "platform/window/WindowList.h"
#include "tbni/kestrovaqxtbni/TbniResources.h"

ClientStatusFactory ServiceClientStatusFactory()
{
    return [](CComPtr<IClientStatus>& status) {
        return plat::CoCreateInstance(CLSID_KestrovaQXService, nullptr,
                                      CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                      IClientStatus::kIID, status.ReceiveVoid());
    };
}

namespace {

std::optional<DWORD> NamedSession()
{
    const char* named = std::getenv(plat::window::kSessionVariable);
    if (named == nullptr) return std::nullopt;
    const std::string_view text(named);
    DWORD session = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), session, 10);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || session == 0xFFFFFFFFu)
        return std::nullopt;
    return session;
}

} // namespace

DWORD OwnSessionId()
{
    // The session whoever started the program named for it, which also decides
    // its desktop.
    if (const auto named = NamedSession()) return *named;
    // Else the process's own, which for a program the session's agent started is
    // the agent's.
    DWORD session = 0;
    if (!plat::sec::ProcessIdToSessionId(plat::sec::GetCurrentProcessId(), &session)) return 0;
    return session;
}

void ShowServiceErrorBox()
{
    auto& culture = CCultureHelper::GetInstance();
    plat::gui::MessageBoxW(0, culture.GetString(IDS_SERVICE_ERROR).c_str(), culture.GetString(IDS_ERROR_CAPTION).c_str(),
                           plat::gui::MB_OK | plat::gui::MB_ICONERROR);
}

CDocstoreStatus::CDocstoreStatus(ClientStatusFactory factory, DWORD sessionId)
    : m_factory(std::move(factory)), m_sessionId(sessionId)
{
}

std::int64_t CDocstoreStatus::UnixSeconds() const { return plat::UnixSecondsFromFileTime(m_time); }

bool CDocstoreStatus::UpdateDocstoreInfo()
{
    CComPtr<IClientStatus> status;
    HRESULT hr = m_factory(status);
    if (FAILED(hr) || !status) {
        if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
        LogHResultA(QX_HERE, hr, "Failed to create the IClientStatus interface.");
        ShowServiceErrorBox();
        return false;
    }
    std::int32_t found = 0, seconds = 0;
    BSTR folder;
    hr = status->GetSessionDocStatus(m_sessionId, &found, &seconds, &folder);
    if (FAILED(hr)) {
        LogHResultA(QX_HERE, hr, "Failed while calling GetSessionDocStatus.");
        ShowServiceErrorBox();
        return false;
    }
    m_found = found;
    m_time = seconds > 0 ? plat::FileTimeFromUnixSeconds(seconds) : 0;
    m_folder = folder.Str();
    return true;
}
