#include "orvandel/Process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>

#include "common/QXLog.h"
#include "orvandel/Criterion.h"
#include "orvandel/Pause.h"
#include "orvandel/Window.h"
#include "orvandel/WindowCollection.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/identity/MountInfo.h"
#include "platform/identity/Security.h"
#include "platform/window/Messages.h"

namespace orvandel {

namespace w = plat::window;

namespace {

constexpr DWORD kQueryAndRead = plat::sec::PROCESS_QUERY_INFORMATION | plat::sec::PROCESS_VM_READ;
constexpr DWORD kDialogPauseMs = 300;
// A process whose windows all closed gets this long to end by itself.
constexpr DWORD kEndGraceMs = 5000;
// DismissAllDialogs gives up after this many passes (a dialog that reappears).
constexpr int kMaxDismissPasses = 50;
constexpr std::uint64_t kMaxMountInfoBytes = 4 * 1024 * 1024;

int OpenPidfd(DWORD pid)
{
    if (pid == 0) return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// The visible top-level windows of the process.
std::vector<w::HWND> VisibleWindowsOf(DWORD pid, bool* listed)
{
    struct Search {
        DWORD pid;
        std::vector<w::HWND> found;
    } search{pid, {}};
    *listed = w::EnumWindows(
        [](w::HWND window, w::LPARAM param) {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            w::GetWindowThreadProcessId(window, &owner);
            if (owner == s->pid && w::IsWindowVisible(window)) s->found.push_back(window);
            return true;
        },
        reinterpret_cast<w::LPARAM>(&search));
    return search.found;
}

} // namespace

DWORD TestProcessAccess(DWORD pid)
{
    const plat::sec::ProcessHandle handle = plat::sec::OpenProcess(kQueryAndRead, false, pid);
    if (!handle) return LastErrorOr(ERROR_INVALID_PARAMETER);
    plat::sec::CloseHandle(handle);
    // Another user's process (or a kernel thread) shows no image to its reader.
    const auto record = plat::sec::GetProcessTable()->Find(pid);
    if (!record) return ERROR_INVALID_PARAMETER;
    if (record->imagePath.empty()) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

HRESULT MakeProcess(DWORD pid, CComPtr<IOSProcess>& process)
{
    COSProcess* impl = nullptr;
    if (const HRESULT hr = CreateLibraryObject(process, &impl); FAILED(hr)) return hr;
    impl->SetPid(pid);
    return S_OK;
}

HRESULT MakeProcessCollection(CComPtr<IProcessCollection>& collection, CProcessCollection** impl)
{
    return CreateLibraryObject(collection, impl);
}

// ---- COSProcess ---------------------------------------------------------------

namespace {
using TextSearchMethod = HRESULT (IOSProcess::*)(const BSTR&, const VARIANT&, IWindowCollection**);
plat::DispMember SearchMember(const char16_t* name, DISPID id, IOSProcess* self, TextSearchMethod method)
{
    return {name, id, DISPATCH_METHOD, 1, 1, [self, method](plat::CDispArgs& args) -> plat::DispResult {
                BSTR expr;
                if (const HRESULT hr = disp::Bstr(args, 0, expr); FAILED(hr)) return hr;
                VARIANT flag;
                if (const HRESULT hr = disp::Any(args, 1, flag); FAILED(hr)) return hr;
                CComPtr<IWindowCollection> found;
                const HRESULT hr = (self->*method)(expr, flag, found.Receive());
                return disp::Object(hr, found);
            }};
}
} // namespace

COSProcess::COSProcess()
    : COrvandelObject({
          {u"PID", 1, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               ULONG pid = 0;
               const HRESULT hr = get_PID(&pid);
               return disp::Result(hr, VARIANT::FromUI4(pid));
           }},
          {u"Name", 2, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               BSTR v;
               const HRESULT hr = get_Name(&v);
               return disp::Result(hr, VARIANT::FromBstr(v));
           }},
          {u"FilePath", 3, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               BSTR v;
               const HRESULT hr = get_FilePath(&v);
               return disp::Result(hr, VARIANT::FromBstr(v));
           }},
          {u"DismissAllDialogs", 4, DISPATCH_METHOD, 0, 2,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               VARIANT winClass, flag;
               if (const HRESULT hr = disp::Any(args, 0, winClass); FAILED(hr)) return hr;
               if (const HRESULT hr = disp::Any(args, 1, flag); FAILED(hr)) return hr;
               return DismissAllDialogs(winClass, flag);
           }},
          {u"GetWindows", 5, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IWindowCollection> c;
               const HRESULT hr = GetWindows(c.Receive());
               return disp::Object(hr, c);
           }},
          SearchMember(u"FindWindowsByAccName", 6, this, &IOSProcess::FindWindowsByAccName),
          SearchMember(u"FindWindowsByAccRole", 7, this, &IOSProcess::FindWindowsByAccRole),
          {u"FindWindowsByAccState", 8, DISPATCH_METHOD, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               VARIANT state;
               if (const HRESULT hr = disp::Any(args, 0, state); FAILED(hr)) return hr;
               CComPtr<IWindowCollection> c;
               const HRESULT hr = FindWindowsByAccState(state, c.Receive());
               return disp::Object(hr, c);
           }},
          SearchMember(u"FindWindowsByAccValue", 9, this, &IOSProcess::FindWindowsByAccValue),
          SearchMember(u"FindWindowsByClass", 10, this, &IOSProcess::FindWindowsByClass),
          SearchMember(u"FindWindowsByText", 11, this, &IOSProcess::FindWindowsByText),
          {u"Terminate", 12, DISPATCH_METHOD, 0, 0, [this](plat::CDispArgs&) -> plat::DispResult { return Terminate(); }},
          {u"Running", 13, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               VARIANT_BOOL b = VARIANT_FALSE;
               const HRESULT hr = get_Running(&b);
               return disp::Result(hr, disp::FromBool(b));
           }},
          {u"RunFromNetwork", 14, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               VARIANT_BOOL b = VARIANT_FALSE;
               const HRESULT hr = get_RunFromNetwork(&b);
               return disp::Result(hr, disp::FromBool(b));
           }},
      })
{
}

COSProcess::~COSProcess()
{
    if (m_pidfd >= 0) ::close(m_pidfd);
}

void COSProcess::SetPid(DWORD pid)
{
    if (m_pidfd >= 0) ::close(m_pidfd);
    m_pid = pid;
    m_pidfd = OpenPidfd(pid);
    m_name.clear();
    m_path.clear();
}

bool COSProcess::StillRuns() const { return m_pidfd >= 0 && !Readable(m_pidfd); }

HRESULT COSProcess::get_PID(ULONG* pid)
{
    if (pid == nullptr) return Errors::DispatchError(E_POINTER);
    *pid = m_pid;
    return S_OK;
}

HRESULT COSProcess::LoadImage(const char16_t* source)
{
    if (!m_path.empty()) return S_OK;
    if (const DWORD error = TestProcessAccess(m_pid); error != ERROR_SUCCESS)
        return Errors::DispatchWin32Error(error, u"OpenProcess");
    // The record read belongs to this process only when the process still runs
    // after it was read: the id may have gone to another one meanwhile.
    const auto record = plat::sec::GetProcessTable()->Find(m_pid);
    if (!record || record->imagePath.empty() || !StillRuns())
        return Errors::DispatchWin32Error(ERROR_INVALID_PARAMETER, source);
    m_path = record->imagePath;
    m_name = std::u16string(plat::sec::ImageFileName(*record));
    return S_OK;
}

HRESULT COSProcess::get_Name(BSTR* name)
{
    if (name == nullptr) return Errors::DispatchError(E_POINTER);
    *name = BSTR();
    if (const HRESULT hr = LoadImage(u"GetProcessImageName"); FAILED(hr)) return hr;
    *name = BSTR(m_name);
    return S_OK;
}

HRESULT COSProcess::get_FilePath(BSTR* path)
{
    if (path == nullptr) return Errors::DispatchError(E_POINTER);
    *path = BSTR();
    if (const HRESULT hr = LoadImage(u"GetProcessImagePath"); FAILED(hr)) return hr;
    *path = BSTR(m_path);
    return S_OK;
}

HRESULT COSProcess::get_Running(VARIANT_BOOL* running)
{
    if (running == nullptr) return Errors::DispatchError(E_POINTER);
    *running = VARIANT_FALSE;
    if (TestProcessAccess(m_pid) != ERROR_SUCCESS || !StillRuns()) return S_FALSE;
    *running = VARIANT_TRUE;
    return S_OK;
}

HRESULT COSProcess::get_RunFromNetwork(VARIANT_BOOL* network)
{
    if (network == nullptr) return Errors::DispatchError(E_POINTER);
    *network = VARIANT_FALSE;
    BSTR path;
    if (const HRESULT hr = get_FilePath(&path); FAILED(hr)) return hr;
    // No drive letters here: the type of the mount that holds the image, as the
    // process itself sees the mounts.
    plat::files::CheckedFile file =
        plat::files::CheckedFile::OpenForRead("/proc/" + std::to_string(m_pid) + "/mountinfo", kMaxMountInfoBytes);
    std::string text;
    if (!file || file.ReadAll(text) != ERROR_SUCCESS) return S_OK;
    const auto mounts = ParseMountInfo(text);
    if (IsNetworkFileSystem(FindFileSystemType(mounts, plat::Utf16ToUtf8(path.View()))))
        *network = VARIANT_TRUE;
    return S_OK;
}

HRESULT COSProcess::GetWindows(IWindowCollection** windows)
{
    if (windows == nullptr) return Errors::DispatchError(E_POINTER);
    *windows = nullptr;
    bool listed = false;
    const std::vector<w::HWND> found = VisibleWindowsOf(m_pid, &listed);
    if (!listed) return Errors::DispatchWin32Error(LastErrorOr(ERROR_INVALID_DATA), u"EnumWindows");
    return Errors::DispatchError(MakeWindowCollection(found, windows));
}

HRESULT COSProcess::FindWindows(TextSearch search, const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    if (windows == nullptr) return Errors::DispatchError(E_POINTER);
    *windows = nullptr;
    CComPtr<IWindowCollection> all;
    if (const HRESULT hr = GetWindows(all.Receive()); FAILED(hr)) return hr;
    return Errors::DispatchError((all.Get()->*search)(expr, regExp, windows));
}

HRESULT COSProcess::FindWindowsByAccName(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    return FindWindows(&IWindowCollection::FilterByAccName, expr, regExp, windows);
}
HRESULT COSProcess::FindWindowsByAccRole(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    return FindWindows(&IWindowCollection::FilterByAccRole, expr, regExp, windows);
}
HRESULT COSProcess::FindWindowsByAccValue(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    return FindWindows(&IWindowCollection::FilterByAccValue, expr, regExp, windows);
}
HRESULT COSProcess::FindWindowsByClass(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    return FindWindows(&IWindowCollection::FilterByClass, expr, regExp, windows);
}
HRESULT COSProcess::FindWindowsByText(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    return FindWindows(&IWindowCollection::FilterByText, expr, regExp, windows);
}
HRESULT COSProcess::FindWindowsByAccState(const VARIANT& state, IWindowCollection** windows)
{
    if (windows == nullptr) return Errors::DispatchError(E_POINTER);
    *windows = nullptr;
    CComPtr<IWindowCollection> all;
    if (const HRESULT hr = GetWindows(all.Receive()); FAILED(hr)) return hr;
    return Errors::DispatchError(all->FilterByAccState(state, windows));
}

HRESULT COSProcess::DismissAllDialogs(const VARIANT& winClass, const VARIANT& regExp)
{
    BSTR className(u"Dialog");
    if (!plat::IsMissingArgument(winClass)) {
        VARIANT asText;
        if (const HRESULT hr = plat::VariantChangeType(&asText, &winClass, 0, VT_BSTR); FAILED(hr))
            return Errors::DispatchError(hr);
        className = asText.BstrVal();
    }
    // Each dialog is tried once, so one that reappears under a new handle is
    // tried again, but at most kMaxDismissPasses passes are made.
    std::set<std::uint64_t> tried;
    for (int pass = 0; pass < kMaxDismissPasses; ++pass) {
        CComPtr<IWindowCollection> dialogs;
        if (const HRESULT hr = FindWindowsByClass(className, regExp, dialogs.Receive()); FAILED(hr)) return hr;
        ULONG count = 0;
        if (FAILED(dialogs->Count(&count)) || count == 0) return S_OK;
        bool dismissed = false;
        for (ULONG i = 0; i < count; ++i) {
            CComPtr<IOSWindow> dialog;
            if (const HRESULT hr = dialogs->Item(i, dialog.Receive()); FAILED(hr)) return Errors::DispatchError(hr);
            std::uint64_t handle = 0;
            dialog->get_HWND(&handle);
            if (!tried.insert(handle).second) continue;
            const HRESULT hr = dialog->Dismiss();
            if (FAILED(hr)) return Errors::DispatchError(hr);
            if (hr == S_OK) {
                dismissed = true;
                if (Pause(kDialogPauseMs) == PauseEnd::Cancelled) return Errors::DispatchWin32Error(ERROR_CANCELLED);
            }
        }
        if (!dismissed) return S_OK;
    }
    return S_OK;
}

HRESULT COSProcess::CountWindows(ULONG* count)
{
    *count = 0;
    CComPtr<IWindowCollection> windows;
    if (const HRESULT hr = GetWindows(windows.Receive()); FAILED(hr)) return hr;
    return windows->Count(count);
}

HRESULT COSProcess::Terminate()
{
    VARIANT_BOOL running = VARIANT_FALSE;
    if (get_Running(&running) != S_OK) return S_OK;
    CComPtr<IWindowCollection> windows;
    if (const HRESULT hr = GetWindows(windows.Receive()); FAILED(hr)) return hr;
    ULONG count = 0;
    windows->Count(&count);
    for (ULONG i = 0; i < count; ++i) {
        CComPtr<IOSWindow> window;
        if (const HRESULT hr = windows->Item(i, window.Receive()); FAILED(hr)) return Errors::DispatchError(hr);
        std::uint64_t handle = 0;
        if (const HRESULT hr = window->get_HWND(&handle); FAILED(hr)) return Errors::DispatchError(hr);
        std::uintptr_t ignored = 0;
        w::SendMessageTimeoutW(static_cast<w::HWND>(handle), w::WM_CLOSE, 0, 0,
                               w::SMTO_ABORTIFHUNG | w::SMTO_NOTIMEOUTIFNOTHUNG, 5000, &ignored);
    }
    // A process whose windows all closed is ending by itself: it gets a while on
    // its pidfd. One that kept a window (it asks, or ignored the close) is ended now.
    ULONG left = 0;
    if (SUCCEEDED(CountWindows(&left)) && left == 0 && StillRuns()) {
        if (Pause(kEndGraceMs, m_pidfd) == PauseEnd::Cancelled) return Errors::DispatchWin32Error(ERROR_CANCELLED);
    }
    if (get_Running(&running) != S_OK) return S_OK;
    const plat::sec::ProcessHandle handle = plat::sec::OpenProcess(plat::sec::PROCESS_TERMINATE, false, m_pid);
    if (!handle) return Errors::DispatchWin32Error(LastErrorOr(ERROR_ACCESS_DENIED), u"OpenProcess");
    plat::sec::CloseHandle(handle);
    // Through the pidfd: the process this object stands for, never a later one of the id.
    if (::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) != 0) {
        const DWORD error = errno == ESRCH ? ERROR_SUCCESS : (errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        if (error != ERROR_SUCCESS) return Errors::DispatchWin32Error(error, u"TerminateProcess");
    }
    return S_OK;
}

// ---- CProcessCollection -------------------------------------------------------

CProcessCollection::CProcessCollection()
    : COrvandelCollection({
          {u"GetEnumerator", 3, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IEnumProcessCollection> e;
               const HRESULT hr = GetEnumerator(e.Receive());
               return disp::Object(hr, e);
           }},
          {u"FilterByName", 4, DISPATCH_METHOD, 1, 1,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               BSTR expr;
               if (const HRESULT hr = disp::Bstr(args, 0, expr); FAILED(hr)) return hr;
               VARIANT flag;
               if (const HRESULT hr = disp::Any(args, 1, flag); FAILED(hr)) return hr;
               CComPtr<IProcessCollection> found;
               const HRESULT hr = FilterByName(expr, flag, found.Receive());
               return disp::Object(hr, found);
           }},
      })
{
}

HRESULT CProcessCollection::GetEnumerator(IEnumProcessCollection** enumerator)
{
    if (enumerator == nullptr) return Errors::DispatchError(E_POINTER);
    *enumerator = nullptr;
    return Errors::DispatchError(MakeEnumerator<CEnumProcessCollection>(static_cast<Items*>(this), enumerator));
}

HRESULT CProcessCollection::FilterByName(const BSTR& expr, const VARIANT& regExp, IProcessCollection** processes)
{
    if (processes == nullptr) return Errors::DispatchError(E_POINTER);
    *processes = nullptr;
    CComPtr<IProcessCollection> result;
    CProcessCollection* impl = nullptr;
    if (const HRESULT hr = MakeProcessCollection(result, &impl); FAILED(hr)) return Errors::DispatchError(hr);
    const CCriterion criterion(expr.View(), regExp);
    ULONG count = 0;
    Items::Count(&count);
    for (ULONG i = 0; i < count; ++i) {
        CComPtr<IOSProcess> process;
        if (const HRESULT hr = Items::Item(i, process.Receive()); FAILED(hr)) return Errors::DispatchError(hr);
        BSTR name;
        if (FAILED(process->get_Name(&name))) continue;
        const HRESULT match = criterion.Matches(name.View());
        if (FAILED(match)) return Errors::DispatchError(match);
        if (match == S_OK)
            if (const HRESULT hr = impl->Add(process.Get()); FAILED(hr)) return Errors::DispatchError(hr);
    }
    *processes = result.Detach();
    return S_OK;
}

} // namespace orvandel
