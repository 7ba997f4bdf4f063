// The library's four entry points; nothing else of it is visible outside. Each
// sets the library up at its first call.
#include <dlfcn.h>
#include <stdlib.h>

#include <exception>
#include <string>

#include "platform/base/Text.h"
#include "vrexproperties/VrexPropertiesApp.h"

#define VREX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CVrexPropertiesApp& App()
{
    CVrexPropertiesApp& app = CVrexPropertiesApp::Get();
    app.InitInstance();
    return app;
}

// The library's own file, as the loader mapped it.
std::u16string LibraryPath()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&LibraryPath), &info) == 0 || info.dli_fname == nullptr) return {};
    char* resolved = ::realpath(info.dli_fname, nullptr);
    std::string path = resolved ? resolved : info.dli_fname;
    ::free(resolved);
    return plat::Utf8ToUtf16(path);
}

} // namespace

VREX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    try {
        return App().GetClassObject(clsid, iid, object);
    } catch (...) {
        return E_UNEXPECTED;
    }
}

VREX_EXPORT HRESULT DllCanUnloadNow()
{
    try {
        return App().CanUnloadNow();
    } catch (...) {
        return S_FALSE;
    }
}

VREX_EXPORT HRESULT DllRegisterServer()
{
    try {
        return App().RegisterServer(LibraryPath());
    } catch (...) {
        return E_UNEXPECTED;
    }
}

VREX_EXPORT HRESULT DllUnregisterServer()
{
    try {
        App().UnregisterServer();
    } catch (...) {
    }
    return S_OK;
}
