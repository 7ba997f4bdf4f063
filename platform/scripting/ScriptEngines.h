#pragma once
// The script engines of the class table.
#include "platform/com/HResult.h"

namespace plat {

// Registers the engine classes once per process: JScript (CLSID_JScript) and
// VBScript (CLSID_VBScript), each with its factory. A class that is registered already (a test's fake
// engine) is left as it is. Safe to call from any thread, any number of times.
HRESULT RegisterScriptEngines();

} // namespace plat
