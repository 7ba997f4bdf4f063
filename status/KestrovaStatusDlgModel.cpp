#include "status/KestrovaStatusDlgModel.h"

CKestrovaStatusDlgModel::CKestrovaStatusDlgModel(std::function<std::u16string()> buildReport,
                                                 const plat::IClock& clock, IDialogTimer& timer)
    : m_buildReport(std::move(buildReport)), m_clock(clock), m_timer(timer)
{
}

void CKestrovaStatusDlgModel::Refresh()
{
    if (m_waiting) {
        ++m_queuedPresses;
        return;
    }
    if (m_text.size() < kShortText) {
        m_text = m_buildReport();
        return;
    }
    m_text.clear();
    m_waiting = true;
    m_due = m_clock.Monotonic() + kBlankTicks;
    m_timer.Start(kBlankTicks);
}

void CKestrovaStatusDlgModel::OnTimer()
{
    if (!m_waiting) return;
    const std::uint64_t now = m_clock.Monotonic();
    if (now < m_due) {
        m_timer.Start(m_due - now);
        return;
    }
    m_waiting = false;
    m_text = m_buildReport();
    if (m_queuedPresses > 0) {
        --m_queuedPresses;
        Refresh();
    }
}
