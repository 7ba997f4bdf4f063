#include "common/ErrorDispatcher.h"

#include "platform/base/WinError.h"
#include "platform/com/HResult.h"

namespace qxcom {

HRESULT DispatchErrorFor(REFIID iid, HRESULT hr, const char16_t* source, const char16_t* description,
                         DWORD helpContext, const char16_t* helpFile) noexcept
{
    if (SUCCEEDED(hr)) return hr;
    try {
        std::u16string text = description ? description : u"";
        if (text.empty() && plat::IsWin32HResult(hr)) text = plat::SystemMessageText(HRESULT_CODE(hr));
        CComPtr<ICreateErrorInfo> create;
        if (FAILED(plat::CreateErrorInfo(create.Receive())) || !create) return hr;
        create->SetGUID(iid);
        create->SetHelpContext(helpContext);
        create->SetDescription(BSTR(std::move(text)));
        if (source != nullptr && *source != u'\0') create->SetSource(BSTR(source));
        if (helpFile != nullptr && *helpFile != u'\0') create->SetHelpFile(BSTR(helpFile));
        CComPtr<IErrorInfo> info;
        if (SUCCEEDED(create.QueryInterface(info))) plat::SetErrorInfo(0, info.Get());
    } catch (...) {
        // The caller's failure matters more than its description.
    }
    return hr;
}

} // namespace qxcom
