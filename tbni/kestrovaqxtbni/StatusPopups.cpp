#include "tbni/kestrovaqxtbni/StatusPopups.h"

#include <algorithm>
#include <cmath>

#include "common/IntlHelper/CultureHelper.h"
#include "platform/com/ClassTable.h"
#include "tbni/kestrovaqxtbni/TbniResources.h"

using namespace plat::gui;

PredictiveControlFactory ServicePredictiveControlFactory()
{
    return [](CComPtr<IPredictiveControl>& control) {
        return plat::CoCreateInstance(CLSID_PredictiveControl, nullptr,
                                      CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                      IPredictiveControl::kIID, control.ReceiveVoid());
    };
}

PopupPosition PlacePopupNearTaskbar(UINT edge, const RECT& taskbar, LONG width, LONG height)
{
    switch (edge) {
    case ABE_LEFT:
        return {taskbar.right, taskbar.bottom - height};
    case ABE_TOP:
        return {taskbar.right - width, taskbar.bottom};
    case ABE_RIGHT:
        return {taskbar.left - width, taskbar.bottom - height};
    default:
        return {taskbar.right - width, taskbar.top - height};
    }
}

PopupPosition PlacePopupNearTaskbar(LONG width, LONG height)
{
    APPBARDATA bar;
    SHAppBarMessage(ABM_GETTASKBARPOS, &bar);
    return PlacePopupNearTaskbar(bar.uEdge, bar.rc, width, height);
}

std::u16string DocstoreStatusText(const CDocstoreStatus& status)
{
    auto& culture = CCultureHelper::GetInstance();
    if (!status.Found()) return culture.GetString(IDS_NO_RESCUED_DOCUMENTS);
    return culture.GetString(IDS_LATEST_RESCUED_DOCUMENT, culture.FormatDateTime(1, status.UnixSeconds()));
}

namespace {

bool ShowFailure(HRESULT hr)
{
    if (SUCCEEDED(hr)) return false;
    ShowServiceErrorBox();
    return true;
}

} // namespace

CDocstorePopupModel::CDocstorePopupModel(ClientStatusFactory clientStatus) : m_status(std::move(clientStatus)) {}

std::u16string CDocstorePopupModel::Title() const { return CCultureHelper::GetInstance().GetString(IDS_POPUP_TITLE); }

std::u16string CDocstorePopupModel::GetDocstoreStatusText()
{
    m_status.UpdateDocstoreInfo();
    return DocstoreStatusText(m_status);
}

void CDocstorePopupModel::OnStatusLinkClicked()
{
    if (!m_status.UpdateDocstoreInfo()) return;
    ShellExecuteW(0, u"explore", m_status.Folder().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

CAdaptivePopupModel::CAdaptivePopupModel(ClientStatusFactory clientStatus, PredictiveControlFactory predictiveControl)
    : CDocstorePopupModel(std::move(clientStatus)), m_factory(std::move(predictiveControl))
{
}

void CAdaptivePopupModel::Initialise()
{
    const HRESULT created = m_factory(m_control);
    if (FAILED(created) || !m_control) {
        m_control = nullptr;
        ShowServiceErrorBox();
        return;
    }
    float threshold = 0;
    if (!ShowFailure(m_control->get_AdaptiveThreshold(&threshold)) && std::isfinite(threshold)) {
        // Rounded: truncating read 0.65 back as 649, so every close would lower it.
        m_level = static_cast<int>(std::lround(std::clamp(threshold, 0.0F, 1.0F) * kLevelMax));
    }
    std::int32_t left = 0;
    if (!ShowFailure(m_control->GetPresentationModeTimeLeft(&left))) m_presentation = left > 0;
}

void CAdaptivePopupModel::SetLevel(int level) { m_level = std::clamp(level, 0, kLevelMax); }

void CAdaptivePopupModel::OnPresentationModeClicked(bool checked)
{
    m_presentation = checked;
    if (!m_control) {
        ShowServiceErrorBox();
        return;
    }
    ShowFailure(m_control->SetPresentationMode(checked ? kPresentationSeconds : 0));
}

void CAdaptivePopupModel::OnClose()
{
    if (!m_control) {
        ShowServiceErrorBox();
        return;
    }
    ShowFailure(m_control->put_AdaptiveThreshold(static_cast<float>(m_level / static_cast<double>(kLevelMax))));
}

CStatusPopupLauncher::CStatusPopupLauncher(PredictiveControlFactory predictiveControl,
                                           std::function<void(EStatusPopup)> runModal)
    : m_factory(std::move(predictiveControl)), m_runModal(std::move(runModal))
{
}

EStatusPopup CStatusPopupLauncher::ShowStatusPopup()
{
    if (m_open) return EStatusPopup::None;
    CComPtr<IPredictiveControl> control;
    const HRESULT created = m_factory(control);
    if (FAILED(created) || !control) {
        MessageBoxW(0, u"Unable to contact Kestrova client service.", u"Error", MB_OK | MB_ICONERROR);
        return EStatusPopup::None;
    }
    std::int32_t status = 0;
    if (FAILED(control->GetAdaptiveStatus(&status))) {
        MessageBoxW(0, u"Unable to get adaptive status.", u"Error", MB_OK | MB_ICONERROR);
        status = 0;
    }
    // A second double click may arrive while the box above was up.
    if (m_open) return EStatusPopup::None;
    const EStatusPopup kind = status == 1 ? EStatusPopup::Adaptive : EStatusPopup::Document;
    m_open = true;
    struct Clear {
        bool& open;
        ~Clear() { open = false; }
    } clear{m_open};
    m_runModal(kind);
    return kind;
}
