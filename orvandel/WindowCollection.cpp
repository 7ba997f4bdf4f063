#include "orvandel/WindowCollection.h"

#include "orvandel/Criterion.h"
#include "platform/window/WindowCalls.h"

namespace orvandel {

namespace {

using TextFilter = HRESULT (IWindowCollection::*)(const BSTR&, const VARIANT&, IWindowCollection**);

plat::DispMember TextFilterMember(const char16_t* name, DISPID id, CWindowCollection* self, TextFilter filter)
{
    return {name, id, DISPATCH_METHOD, 1, 1, [self, filter](plat::CDispArgs& args) -> plat::DispResult {
                BSTR expr;
                if (const HRESULT hr = disp::Bstr(args, 0, expr); FAILED(hr)) return hr;
                VARIANT flag;
                if (const HRESULT hr = disp::Any(args, 1, flag); FAILED(hr)) return hr;
                CComPtr<IWindowCollection> found;
                const HRESULT hr = (static_cast<IWindowCollection*>(self)->*filter)(expr, flag, found.Receive());
                return disp::Object(hr, found);
            }};
}

// A window closed between the listing and the reading is no longer there to
// match; any other failure is the filter's.
bool WentAway(IOSWindow* window, HRESULT failure)
{
    if (failure != qxcom::HResultFromWin32Code(ERROR_INVALID_WINDOW_HANDLE)) return false;
    std::uint64_t handle = 0;
    window->get_HWND(&handle);
    return !plat::window::IsWindow(static_cast<plat::window::HWND>(handle));
}

} // namespace

CWindowCollection::CWindowCollection()
    : COrvandelCollection({
          {u"GetEnumerator", 3, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IEnumWindowCollection> e;
               const HRESULT hr = GetEnumerator(e.Receive());
               return disp::Object(hr, e);
           }},
          TextFilterMember(u"FilterByClass", 4, this, &IWindowCollection::FilterByClass),
          TextFilterMember(u"FilterByText", 5, this, &IWindowCollection::FilterByText),
          {u"FilterByAccState", 6, DISPATCH_METHOD, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               VARIANT state;
               if (const HRESULT hr = disp::Any(args, 0, state); FAILED(hr)) return hr;
               CComPtr<IWindowCollection> found;
               const HRESULT hr = FilterByAccState(state, found.Receive());
               return disp::Object(hr, found);
           }},
          TextFilterMember(u"FilterByAccName", 7, this, &IWindowCollection::FilterByAccName),
          TextFilterMember(u"FilterByAccValue", 8, this, &IWindowCollection::FilterByAccValue),
          TextFilterMember(u"FilterByAccRole", 9, this, &IWindowCollection::FilterByAccRole),
      })
{
}

HRESULT CWindowCollection::GetEnumerator(IEnumWindowCollection** enumerator)
{
    if (enumerator == nullptr) return Errors::DispatchError(E_POINTER);
    *enumerator = nullptr;
    return Errors::DispatchError(MakeEnumerator<CEnumWindowCollection>(static_cast<Items*>(this), enumerator));
}

HRESULT CWindowCollection::FilterByProperty(Property property, const std::u16string& expr, const VARIANT& regExp,
                                            IWindowCollection** windows)
{
    if (windows == nullptr) return Errors::DispatchError(E_POINTER);
    *windows = nullptr;
    CComPtr<IWindowCollection> result;
    CWindowCollection* impl = nullptr;
    if (const HRESULT hr = CreateLibraryObject(result, &impl); FAILED(hr)) return Errors::DispatchError(hr);
    const CCriterion criterion(expr, regExp);
    ULONG count = 0;
    Items::Count(&count);
    for (ULONG i = 0; i < count; ++i) {
        CComPtr<IOSWindow> window;
        if (FAILED(Items::Item(i, window.Receive()))) return Errors::DispatchError(E_FAIL);
        BSTR text;
        const HRESULT read = (window.Get()->*property)(&text);
        if (FAILED(read) && WentAway(window.Get(), read)) continue;
        if (FAILED(read)) return Errors::DispatchError(read);
        if (read == S_FALSE || text.IsNull()) continue;
        const HRESULT match = criterion.Matches(text.View());
        if (FAILED(match)) return Errors::DispatchError(match);
        if (match == S_OK)
            if (const HRESULT hr = impl->Add(window.Get()); FAILED(hr)) return Errors::DispatchError(hr);
    }
    *windows = result.Detach();
    return S_OK;
}

HRESULT CWindowCollection::FilterByClass(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    std::u16string className = expr.Str();
    // The aliases apply without a regular expression: an omitted flag or one that
    // converts to FALSE (a flag that does not convert keeps the expression).
    bool plain = plat::IsMissingArgument(regExp);
    if (!plain) {
        VARIANT asBool;
        plain = SUCCEEDED(plat::VariantChangeType(&asBool, &regExp, 0, VT_BOOL)) && !asBool.BoolVal();
    }
    if (plain) {
        if (className == u"Menu") className = u"#32768";
        else if (className == u"Dialog") className = u"#32770";
    }
    return FilterByProperty(&IOSWindow::get_Class, className, regExp, windows);
}

HRESULT CWindowCollection::FilterByText(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    return FilterByProperty(&IOSWindow::get_Text, expr.Str(), regExp, windows);
}

HRESULT CWindowCollection::FilterByAccName(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    return FilterByProperty(&IOSWindow::get_AccName, expr.Str(), regExp, windows);
}

HRESULT CWindowCollection::FilterByAccValue(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    return FilterByProperty(&IOSWindow::get_AccValue, expr.Str(), regExp, windows);
}

HRESULT CWindowCollection::FilterByAccRole(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows)
{
    return FilterByProperty(&IOSWindow::get_AccRole, expr.Str(), regExp, windows);
}

HRESULT CWindowCollection::FilterByAccState(const VARIANT& state, IWindowCollection** windows)
{
    if (windows == nullptr) return Errors::DispatchError(E_POINTER);
    *windows = nullptr;
    VARIANT maskValue;
    if (FAILED(plat::VariantChangeType(&maskValue, &state, 0, VT_I4))) return Errors::DispatchError(DISP_E_TYPEMISMATCH);
    const auto mask = static_cast<std::uint32_t>(maskValue.IntVal());
    CComPtr<IWindowCollection> result;
    CWindowCollection* impl = nullptr;
    if (const HRESULT hr = CreateLibraryObject(result, &impl); FAILED(hr)) return Errors::DispatchError(hr);
    ULONG count = 0;
    Items::Count(&count);
    for (ULONG i = 0; i < count; ++i) {
        CComPtr<IOSWindow> window;
        if (FAILED(Items::Item(i, window.Receive()))) return Errors::DispatchError(E_FAIL);
        VARIANT value;
        const HRESULT read = window->get_AccState(&value);
        if (FAILED(read)) return Errors::DispatchError(read);
        if (read != S_OK) continue;
        VARIANT bits;
        if (FAILED(plat::VariantChangeType(&bits, &value, 0, VT_I4))) continue;
        if ((static_cast<std::uint32_t>(bits.IntVal()) & mask) == mask)
            if (const HRESULT hr = impl->Add(window.Get()); FAILED(hr)) return Errors::DispatchError(hr);
    }
    *windows = result.Detach();
    return S_OK;
}

} // namespace orvandel
