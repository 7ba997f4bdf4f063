#include "platform/com/HResult.h"

namespace plat {

HRESULT HResultFromLastError() noexcept
{
    DWORD err = GetLastError();
    return err == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(err);
}

} // namespace plat
