#pragma once
// COSProcess: one running process, known by its id and held by a pidfd taken when
// the id is set, so that Running, Terminate, Name and FilePath never act on a
// process that later got the same id. CProcessCollection: a list of them with a
// filter by executable name.
#include <string>

#include "orvandel/Collections.h"

namespace orvandel {

// Whether the calling user may query and read the process: ERROR_SUCCESS, or the
// Win32 error (ERROR_INVALID_PARAMETER for no such process, ERROR_ACCESS_DENIED
// for another user's or the system's).
DWORD TestProcessAccess(DWORD pid);

class COSProcess final : public COrvandelObject<COSProcess, IOSProcess, CLSID_OSProcess> {
public:
    COSProcess();
    ~COSProcess() override;

    void SetPid(DWORD pid);

    HRESULT get_PID(ULONG* pid) override;
    HRESULT get_Name(BSTR* name) override;
    HRESULT get_FilePath(BSTR* path) override;
    HRESULT DismissAllDialogs(const VARIANT& winClass, const VARIANT& regExp) override;
    HRESULT GetWindows(IWindowCollection** windows) override;
    HRESULT FindWindowsByAccName(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;
    HRESULT FindWindowsByAccRole(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;
    HRESULT FindWindowsByAccState(const VARIANT& state, IWindowCollection** windows) override;
    HRESULT FindWindowsByAccValue(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;
    HRESULT FindWindowsByClass(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;
    HRESULT FindWindowsByText(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;
    HRESULT Terminate() override;
    HRESULT get_Running(VARIANT_BOOL* running) override;
    HRESULT get_RunFromNetwork(VARIANT_BOOL* network) override;

private:
    // Reads the image path once, while the pidfd shows the process still runs.
    HRESULT LoadImage(const char16_t* source);
    bool StillRuns() const;
    using TextSearch = HRESULT (IWindowCollection::*)(const BSTR&, const VARIANT&, IWindowCollection**);
    HRESULT FindWindows(TextSearch search, const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows);
    HRESULT CountWindows(ULONG* count);

    DWORD m_pid = 0;
    int m_pidfd = -1;
    std::u16string m_name;
    std::u16string m_path;
};

class CProcessCollection final
    : public COrvandelCollection<CProcessCollection, IProcessCollection, IOSProcess, CLSID_ProcessCollection, true> {
public:
    CProcessCollection();

    HRESULT GetEnumerator(IEnumProcessCollection** enumerator) override;
    HRESULT FilterByName(const BSTR& expr, const VARIANT& regExp, IProcessCollection** processes) override;
    // Library code fills a new collection.
    using Items::Add;
};

// A new, empty process collection and its implementation.
HRESULT MakeProcessCollection(CComPtr<IProcessCollection>& collection, CProcessCollection** impl);
// A new process object for the id.
HRESULT MakeProcess(DWORD pid, CComPtr<IOSProcess>& process);

} // namespace orvandel
