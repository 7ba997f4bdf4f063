#include "orvandel/LogonSession.h"

#include "common/QXLog.h"
#include <set>

#include "orvandel/Criterion.h"
#include "orvandel/Input.h"
#include "orvandel/Pause.h"
#include "orvandel/Process.h"
#include "orvandel/Window.h"
#include "platform/base/WinError.h"
#include "platform/identity/Security.h"

namespace orvandel {

namespace w = plat::window;

namespace {

// Every process id, the room grown by 256 ids while a call may have been cut.
HRESULT EnumerateProcessIds(std::vector<DWORD>& ids)
{
    std::size_t room = 256;
    for (;;) {
        ids.assign(room, 0);
        DWORD bytes = 0;
        if (!plat::sec::EnumProcesses(ids.data(), static_cast<DWORD>(room * sizeof(DWORD)), &bytes))
            return CErrorDispatcher<ILogonSession::kIID>::DispatchWin32Error(plat::GetLastError(), u"EnumProcesses");
        if (bytes < room * sizeof(DWORD)) {
            ids.resize(bytes / sizeof(DWORD));
            return S_OK;
        }
        room += 256;
    }
}

} // namespace

CLogonSession::CLogonSession()
    : COrvandelObject({
          {u"Missing", 1, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               VARIANT v;
               const HRESULT hr = get_Missing(&v);
               return disp::Result(hr, v);
           }},
          {u"GetAllProcesses", 2, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IProcessCollection> c;
               const HRESULT hr = GetAllProcesses(c.Receive());
               return disp::Object(hr, c);
           }},
          {u"FindProcessesByName", 3, DISPATCH_METHOD, 1, 1,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               BSTR expr;
               if (const HRESULT hr = disp::Bstr(args, 0, expr); FAILED(hr)) return hr;
               VARIANT flag;
               if (const HRESULT hr = disp::Any(args, 1, flag); FAILED(hr)) return hr;
               CComPtr<IProcessCollection> c;
               const HRESULT hr = FindProcessesByName(expr, flag, c.Receive());
               return disp::Object(hr, c);
           }},
          {u"FindProcessesByWindowTitle", 4, DISPATCH_METHOD, 1, 1,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               BSTR expr;
               if (const HRESULT hr = disp::Bstr(args, 0, expr); FAILED(hr)) return hr;
               VARIANT flag;
               if (const HRESULT hr = disp::Any(args, 1, flag); FAILED(hr)) return hr;
               CComPtr<IProcessCollection> c;
               const HRESULT hr = FindProcessesByWindowTitle(expr, flag, c.Receive());
               return disp::Object(hr, c);
           }},
          {u"FindProcessByPID", 5, DISPATCH_METHOD, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               ULONG pid = 0;
               if (const HRESULT hr = disp::UI4(args, 0, pid); FAILED(hr)) return hr;
               CComPtr<IOSProcess> p;
               const HRESULT hr = FindProcessByPID(pid, p.Receive());
               return disp::Object(hr, p);
           }},
          {u"GetMouse", 6, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IMouse> m;
               const HRESULT hr = GetMouse(m.Receive());
               return disp::Object(hr, m);
           }},
          {u"GetKeyboard", 7, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IKeyboard> k;
               const HRESULT hr = GetKeyboard(k.Receive());
               return disp::Object(hr, k);
           }},
          {u"Sleep", 8, DISPATCH_METHOD, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               ULONG ms = 0;
               if (const HRESULT hr = disp::UI4(args, 0, ms); FAILED(hr)) return hr;
               return Sleep(ms);
           }},
          {u"CreateGUID", 9, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               BSTR g;
               const HRESULT hr = CreateGUID(&g);
               return disp::Result(hr, VARIANT::FromBstr(g));
           }},
          {u"DesktopWindow", 10, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IOSWindow> win;
               const HRESULT hr = get_DesktopWindow(win.Receive());
               return disp::Object(hr, win);
           }},
      })
{
}

HRESULT CLogonSession::get_Missing(VARIANT* value)
{
    if (value == nullptr) return Errors::DispatchError(E_POINTER);
    *value = plat::MissingArgument();
    return S_OK;
}

HRESULT CLogonSession::GetAllProcesses(IProcessCollection** processes)
{
    if (processes == nullptr) return Errors::DispatchError(E_POINTER);
    *processes = nullptr;
    CComPtr<IProcessCollection> collection;
    CProcessCollection* impl = nullptr;
    if (const HRESULT hr = MakeProcessCollection(collection, &impl); FAILED(hr)) return Errors::DispatchError(hr);
    std::vector<DWORD> ids;
    if (const HRESULT hr = EnumerateProcessIds(ids); FAILED(hr)) return hr;
    for (const DWORD pid : ids) {
        if (TestProcessAccess(pid) != ERROR_SUCCESS) continue;
        CComPtr<IOSProcess> process;
        if (const HRESULT hr = MakeProcess(pid, process); FAILED(hr)) return Errors::DispatchError(hr);
        if (const HRESULT hr = impl->Add(process.Get()); FAILED(hr)) return Errors::DispatchError(hr);
    }
    *processes = collection.Detach();
    return S_OK;
}

HRESULT CLogonSession::FindProcessesByName(const BSTR& expr, const VARIANT& regExp, IProcessCollection** processes)
{
    if (processes == nullptr) return Errors::DispatchError(E_POINTER);
    *processes = nullptr;
    CComPtr<IProcessCollection> all;
    if (const HRESULT hr = GetAllProcesses(all.Receive()); FAILED(hr)) return Errors::DispatchError(hr);
    return Errors::DispatchError(all->FilterByName(expr, regExp, processes));
}

HRESULT CLogonSession::FindProcessesByWindowTitle(const BSTR& expr, const VARIANT& regExp,
                                                  IProcessCollection** processes)
{
    if (processes == nullptr) return Errors::DispatchError(E_POINTER);
    *processes = nullptr;
    CComPtr<IProcessCollection> result;
    CProcessCollection* impl = nullptr;
    if (const HRESULT hr = MakeProcessCollection(result, &impl); FAILED(hr)) return Errors::DispatchError(hr);
    std::vector<DWORD> ids;
    if (const HRESULT hr = EnumerateProcessIds(ids); FAILED(hr)) return hr;

    // The visible top-level windows of all processes are read in one pass over
    // the desktop (a process's windows are what its FindWindowsByText searches);
    // a process is found when one of them has a matching text.
    struct Search {
        const orvandel::CCriterion* criterion;
        std::set<DWORD> found;
        HRESULT failure = S_OK;
    };
    const CCriterion criterion(expr.View(), regExp);
    Search search{&criterion, {}, S_OK};
    w::EnumWindows(
        [](w::HWND window, w::LPARAM param) {
            auto* s = reinterpret_cast<Search*>(param);
            if (!w::IsWindowVisible(window)) return true;
            DWORD pid = 0;
            w::GetWindowThreadProcessId(window, &pid);
            if (s->found.count(pid) != 0) return true;
            BSTR text;
            DWORD error = ERROR_SUCCESS;
            const HRESULT read = WindowText(window, &text, &error);
            if (FAILED(read)) {
                s->failure = read;
                return false;
            }
            const HRESULT match = s->criterion->Matches(text.View());
            if (FAILED(match)) {
                s->failure = match;
                return false;
            }
            if (match == S_OK) s->found.insert(pid);
            return true;
        },
        reinterpret_cast<w::LPARAM>(&search));
    if (FAILED(search.failure)) return Errors::DispatchError(search.failure);
    for (const DWORD pid : ids) {
        if (search.found.count(pid) == 0 || TestProcessAccess(pid) != ERROR_SUCCESS) continue;
        CComPtr<IOSProcess> process;
        if (const HRESULT hr = MakeProcess(pid, process); FAILED(hr)) return Errors::DispatchError(hr);
        if (const HRESULT hr = impl->Add(process.Get()); FAILED(hr)) return Errors::DispatchError(hr);
    }
    *processes = result.Detach();
    return S_OK;
}

HRESULT CLogonSession::FindProcessByPID(ULONG pid, IOSProcess** process)
{
    if (process == nullptr) return Errors::DispatchError(E_POINTER);
    *process = nullptr;
    CComPtr<IOSProcess> made;
    COSProcess* impl = nullptr;
    if (const HRESULT hr = CreateLibraryObject(made, &impl); FAILED(hr)) return Errors::DispatchError(hr);
    const DWORD error = TestProcessAccess(pid);
    if (error != ERROR_SUCCESS) {
        // The system's text is an insert of the line, never its format.
        LogGlobal(qxlog::Warn(), u"{0:%s}", plat::SystemMessageText(error));
        return Errors::DispatchWin32Error(error, u"OpenProcess");
    }
    impl->SetPid(pid);
    *process = made.Detach();
    return S_OK;
}

HRESULT CLogonSession::GetMouse(IMouse** mouse)
{
    if (mouse == nullptr) return Errors::DispatchError(E_POINTER);
    *mouse = nullptr;
    try {
        *mouse = MakeComObject<CMouse>().Detach();
    } catch (const std::bad_alloc&) {
        return Errors::DispatchError(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT CLogonSession::GetKeyboard(IKeyboard** keyboard)
{
    if (keyboard == nullptr) return Errors::DispatchError(E_POINTER);
    *keyboard = nullptr;
    try {
        *keyboard = MakeComObject<CKeyboard>().Detach();
    } catch (const std::bad_alloc&) {
        return Errors::DispatchError(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT CLogonSession::Sleep(ULONG milliseconds)
{
    if (milliseconds == 0) return S_OK;
    if (Pause(milliseconds) == PauseEnd::Cancelled) return Errors::DispatchWin32Error(ERROR_CANCELLED);
    return S_OK;
}

HRESULT CLogonSession::CreateGUID(BSTR* guid)
{
    if (guid == nullptr) return Errors::DispatchError(E_POINTER);
    *guid = BSTR();
    GUID g;
    if (const HRESULT hr = plat::CoCreateGuid(&g); FAILED(hr)) return Errors::DispatchError(hr);
    const std::u16string text = plat::GuidToString(g);
    if (text.size() < 2) return Errors::DispatchError(E_FAIL);
    *guid = BSTR(text.substr(1, text.size() - 2));
    return S_OK;
}

HRESULT CLogonSession::get_DesktopWindow(IOSWindow** window)
{
    if (window == nullptr) return Errors::DispatchError(E_POINTER);
    *window = nullptr;
    CComPtr<IOSWindow> made;
    COSWindow* impl = nullptr;
    if (const HRESULT hr = CreateLibraryObject(made, &impl); FAILED(hr)) return Errors::DispatchError(hr);
    impl->SetHandle(w::GetDesktopWindow());
    *window = made.Detach();
    return S_OK;
}

} // namespace orvandel
