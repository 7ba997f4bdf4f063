#include "zantorix/Guid.h"

#include "common/ErrorReporting.h"
#include "common/SourceLocation.h"

CGuid::CGuid() : m_valid(true)
{
    if (const HRESULT hr = plat::CoCreateGuid(&m_guid); FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Could not generate guid");
}

CGuid::CGuid(std::u16string_view text) : m_valid(true)
{
    if (const DWORD status = plat::UuidFromString(text.substr(0, 36), &m_guid); status != RPC_S_OK)
        ThrowHResultA(QX_HERE, HRESULT_FROM_WIN32(status), "Could not init guid from string");
}
