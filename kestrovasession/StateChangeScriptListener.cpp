#include "kestrovasession/StateChangeScriptListener.h"

#include "common/ErrorReporting.h"
#include "common/StringFormatter.h"
#include "kestrovasession/SessionAgentState.h"
#include "zantorix/StateChangeScriptOp.h"

CStateChangeScriptListener::CStateChangeScriptListener(ISessionNotify* notify,
                                                       std::shared_ptr<CStateChangeScriptOp> op,
                                                       CSessionAgentState& state)
    : m_op(std::move(op)), m_state(state)
{
    const HRESULT hr = plat::CoMarshalInterThreadInterfaceInStream(ISessionNotify::kIID, notify, m_stream.Receive());
    if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "CoMarshalInterThreadInterfaceInStream failed");
}

CComPtr<ISessionNotify> CStateChangeScriptListener::TakeNotify()
{
    CComPtr<ISessionNotify> notify;
    try {
        if (!m_stream) ThrowSanityFailureA(QX_HERE, "The marshaled pointer is NULL");
        const HRESULT hr =
            plat::CoGetInterfaceAndReleaseStream(m_stream.Detach(), ISessionNotify::kIID, notify.ReceiveVoid());
        if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "CoGetInterfaceAndReleaseStream failed");
        return notify;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The service's pointer of the power change could not be taken back");
    }
    notify = m_state.GetNotify();
    if (notify)
        Log(qxlog::Warn(), u"Reporting the end of the state-change scripts through the service pointer the agent holds now");
    else
        Log(qxlog::Error(), u"The end of the state-change scripts cannot be reported: the agent holds no service pointer");
    return notify;
}

void CStateChangeScriptListener::Report(ISessionNotify* notify)
{
    const DWORD sessionId = m_state.GetSessionId();
    VARIANT_BOOL hasError = VARIANT_FALSE;
    if (m_op && SUCCEEDED(m_op->HasError(&hasError)) && hasError != VARIANT_FALSE) {
        BSTR name, source, description;
        ULONG line = 0;
        LONG character = 0;
        m_op->GetErrorInfo(&name, &source, &description, &line, &character);
        const std::u16string text =
            CStringFormatter().FormatNoThrow(u"Scripting error: Script = {0:%s}, Description = {1:%s}, Line = {2:%lu}",
                                             name.Str(), description.Str(), static_cast<std::uint32_t>(line));
        // Its result does not hold up the completion.
        notify->SaveException(sessionId, kExcSessionScriptError, BSTR(m_state.GetUserName()), BSTR(text));
    }
    if (const HRESULT hr = notify->OnStateChangeComplete(sessionId); FAILED(hr))
        Log(qxlog::Error(), u"CKestrovaQXSession::OnStateChangeComplete failed with hr = 0x{0:%x}",
            static_cast<std::uint32_t>(hr));
}

void CStateChangeScriptListener::OnAsyncRunnerComplete()
{
    try {
        CComPtr<ISessionNotify> notify = TakeNotify();
        if (notify) Report(notify.Get());
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Reporting the end of the state-change scripts failed");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Reporting the end of the state-change scripts failed");
    }
}
