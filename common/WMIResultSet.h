#pragma once
// A forward-only cursor over the objects of one WMI query. It is positioned on an
// object after Next returned true, and not before the first Next or after the end.
// Every failure raises: WMI errors as COSException with the HRESULT, misuse (not
// positioned, a NULL value read as text) as a sanity failure, an unsupported class as
// CWMINotSupported, a value that has no text as plat::_com_error.
#include <string>

#include "platform/wmi/Wbem.h"

class CWMIResultSet {
public:
    CWMIResultSet(CComPtr<IWbemServices> services, CComPtr<IEnumWbemClassObject> enumerator);
    CWMIResultSet(CWMIResultSet&&) noexcept = default;
    CWMIResultSet& operator=(CWMIResultSet&&) noexcept = default;
    CWMIResultSet(const CWMIResultSet&) = delete;
    CWMIResultSet& operator=(const CWMIResultSet&) = delete;
    ~CWMIResultSet() = default;

    // Advances to the next object; true when there is one.
    bool Next();
    // The property's value as text (variant conversion of non-text values, table in
    // platform/com/Variant.h).
    std::u16string GetField(const std::u16string& name);
    bool IsFieldNull(const std::u16string& name);
    // The raw value.
    void GetFieldImp(const std::u16string& name, VARIANT& value);
    // Writes the value into the current object (in memory); the variant is cleared
    // afterwards, whatever happened.
    void SetFieldImp(const std::u16string& name, VARIANT& value);
    // Stores the current object back (update only).
    HRESULT SaveCurrent();

    // The class of the objects, known once the first object was read.
    const std::u16string& GetClassName() const noexcept { return m_className; }

private:
    CComPtr<IWbemServices> m_services;
    CComPtr<IEnumWbemClassObject> m_enumerator;
    CComPtr<IWbemClassObject> m_current;
    std::u16string m_className;
};
