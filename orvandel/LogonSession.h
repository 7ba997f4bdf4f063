#pragma once
// CLogonSession: the root object scripts get as "Session". It finds the processes
// the calling user may query and read, hands out the mouse, the keyboard and the
// desktop window, pauses and makes GUID strings. It keeps nothing between calls.
#include "orvandel/OrvandelModule.h"

namespace orvandel {

class CLogonSession final : public COrvandelObject<CLogonSession, ILogonSession, CLSID_LogonSession> {
public:
    CLogonSession();

    HRESULT get_Missing(VARIANT* value) override;
    HRESULT GetAllProcesses(IProcessCollection** processes) override;
    HRESULT FindProcessesByName(const BSTR& expr, const VARIANT& regExp, IProcessCollection** processes) override;
    HRESULT FindProcessesByWindowTitle(const BSTR& expr, const VARIANT& regExp, IProcessCollection** processes) override;
    HRESULT FindProcessByPID(ULONG pid, IOSProcess** process) override;
    HRESULT GetMouse(IMouse** mouse) override;
    HRESULT GetKeyboard(IKeyboard** keyboard) override;
    HRESULT Sleep(ULONG milliseconds) override;
    HRESULT CreateGUID(BSTR* guid) override;
    HRESULT get_DesktopWindow(IOSWindow** window) override;
};

} // namespace orvandel
