#include "platform/shell/ShellFolders.h"

#include <atomic>
#include <pwd.h>
#include <unistd.h>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/StateRoot.h"

namespace plat {
namespace {

std::atomic<HRESULT> g_injected{S_OK};

std::string CurrentUserName()
{
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name &&
        *found->pw_name && std::string_view(found->pw_name).find('/') == std::string_view::npos &&
        std::string_view(found->pw_name) != "." && std::string_view(found->pw_name) != "..")
        return found->pw_name;
    return std::to_string(::geteuid());
}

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
    *path = Utf8ToUtf16(StatePath("Users/" + CurrentUserName() + "/" + folder));
    return S_OK;
}

void ShellInjectFailure(HRESULT hr) { g_injected.store(hr); }

} // namespace plat
