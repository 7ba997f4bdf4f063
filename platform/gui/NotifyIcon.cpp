#include "platform/gui/NotifyIcon.h"

#include <atomic>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace plat::gui {

namespace {

std::atomic<INotificationArea*> g_area{nullptr};

} // namespace

INotificationArea* SetNotificationArea(INotificationArea* area) { return g_area.exchange(area); }

bool Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data)
{
    if (data == nullptr || message > NIM_DELETE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    INotificationArea* area = g_area.load();
    if (area == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    NOTIFYICONDATAW cut = *data;
    cut.szTip = std::u16string(CutToUnits(cut.szTip, kTipUnits - 1));
    cut.szInfo = std::u16string(CutToUnits(cut.szInfo, kInfoUnits - 1));
    cut.szInfoTitle = std::u16string(CutToUnits(cut.szInfoTitle, kInfoTitleUnits - 1));
    return area->Notify(message, cut);
}

bool RecordingNotificationArea::Notify(DWORD message, const NOTIFYICONDATAW& data)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({message, data});
    return m_answer;
}

void RecordingNotificationArea::SetAnswer(bool answer)
{
    std::lock_guard lock(m_mutex);
    m_answer = answer;
}

std::vector<RecordingNotificationArea::Call> RecordingNotificationArea::Calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

} // namespace plat::gui
