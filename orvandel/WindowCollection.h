#pragma once
// CWindowCollection: the windows a process's or a window's search returned, with
// filters by class ("Menu" and "Dialog" stand for "#32768" and "#32770" without
// a regular expression), text, accessible name, value, role and state. A filter
// returns a new collection of the same window objects.
#include "orvandel/Collections.h"

namespace orvandel {

class CWindowCollection final
    : public COrvandelCollection<CWindowCollection, IWindowCollection, IOSWindow, CLSID_WindowCollection, false> {
public:
    CWindowCollection();

    HRESULT GetEnumerator(IEnumWindowCollection** enumerator) override;
    HRESULT FilterByClass(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;
    HRESULT FilterByText(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;
    HRESULT FilterByAccState(const VARIANT& state, IWindowCollection** windows) override;
    HRESULT FilterByAccName(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;
    HRESULT FilterByAccValue(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;
    HRESULT FilterByAccRole(const BSTR& expr, const VARIANT& regExp, IWindowCollection** windows) override;

private:
    using Property = HRESULT (IOSWindow::*)(BSTR*);
    HRESULT FilterByProperty(Property property, const std::u16string& expr, const VARIANT& regExp,
                             IWindowCollection** windows);
};

} // namespace orvandel
