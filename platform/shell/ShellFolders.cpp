#include "platform/shell/ShellFolders.h"

#include <atomic>
#include <unistd.h>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/StateRoot.h"

namespace plat {
namespace {

std::atomic<HRESULT> g_injected{S_OK};

// The same folder the registry keeps the user's HKEY_CURRENT_USER in.
std::string CurrentUserName() { return StateUserName(::geteuid()); }

} // namespace

HRESULT SHGetFolderPath(int csidl, std::u16string* path)
{
    if (!path) return E_POINTER;
    path->clear();
    if (HRESULT hr = g_injected.exchange(S_OK); FAILED(hr)) return hr;
    const char* folder = nullptr;
    switch (csidl) {
    case CSIDL_PERSONAL: folder = "Documents"; break;
    case CSIDL_LOCAL_APPDATA: folder = "AppData/Local"; break;
    default: return E_INVALIDARG;
    }
    // The user's own folder as the state root's table has it: the machine's owner
    // makes what is missing with the table's modes, so a caller that makes the
    // folders below it never leaves "Users/" closed to the other users; anybody
    // else only checks (a refusal is logged once, and the path is given anyway,
    // as Windows gives it without CSIDL_FLAG_CREATE).
    const std::string user = "Users/" + CurrentUserName();
    EnsureStateFolder(user);
    *path = Utf8ToUtf16(StatePath(user + "/" + folder));
    return S_OK;
}

void ShellInjectFailure(HRESULT hr) { g_injected.store(hr); }

} // namespace plat
