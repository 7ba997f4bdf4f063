#pragma once
// The directory's view of this computer, as the Active Directory system-information
// object answers it: the computer's distinguished name and its domain's short
// name. This machine joins no directory; an administrator or a test states the
// membership under HKLM\Software\KestrovaPlatform\ADSystemInfo ("ComputerName",
// "DomainShortName", REG_SZ). Without "ComputerName" the computer is outside a
// domain and both answers fail as they do there.
#include "platform/com/Bstr.h"
#include "platform/com/ClassTable.h"
#include "platform/com/Unknown.h"

struct IADsADSystemInfo : IUnknown {
    static constexpr IID kIID = MakeGuid("5BB11929-AFD1-11D2-9CB9-0000F87A369E");
    using Base = IUnknown;
    virtual HRESULT get_ComputerName(BSTR* name) = 0;
    virtual HRESULT get_DomainShortName(BSTR* name) = 0;
};

inline constexpr CLSID CLSID_ADSystemInfo = MakeGuid("50B6327F-AFD1-11D2-9CB9-0000F87A369E");

namespace plat {

inline constexpr std::u16string_view kADSystemInfoKey = u"Software\\KestrovaPlatform\\ADSystemInfo";
// What a computer outside a domain gets: ERROR_NO_SUCH_DOMAIN as an HRESULT.
inline constexpr HRESULT kNotInDomain = static_cast<HRESULT>(0x8007054Bu);

// Registers the class (ProgID "ADSystemInfo") once per process.
void RegisterADSystemInfoClass();

} // namespace plat
