#include "platform/tool/RegSvr32Command.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/com/ShellExt.h"

namespace plat::tool {

int RunRegSvr32Command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    bool unregister = false;
    bool malformed = false;
    std::string library;
    for (const std::string& a : args) {
        if (a == "/u" || a == "-u" || a == "/U" || a == "-U") unregister = true;
        else if (a.empty() || a[0] == '-' || !library.empty()) malformed = true;
        else library = a; // an absolute path begins with '/' too
    }
    if (malformed || library.empty()) {
        err << "usage: kplat regsvr32 [/u] <library>\n";
        return 2;
    }
    // A relative name would be searched for along the loader's path: only the
    // library named is loaded.
    if (library.find('/') == std::string::npos) library = "./" + library;
    void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = ::dlerror();
        err << "kplat regsvr32: " << library << " could not be loaded: " << (why ? why : "unknown error") << "\n";
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto call = reinterpret_cast<PFN_DllRegisterServer>(::dlsym(module, entry));
    int status = 1;
    if (call == nullptr) {
        err << "kplat regsvr32: " << library << " has no entry point " << entry << "\n";
    } else {
        const HRESULT hr = call();
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        out << entry << " in " << library << " returned " << code << "\n";
        status = FAILED(hr) ? 1 : 0;
    }
    ::dlclose(module);
    return status;
}

} // namespace plat::tool
