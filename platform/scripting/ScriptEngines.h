#pragma once
// The script engines of the class table.
#include "platform/com/HResult.h"

namespace plat {

// Registers the engine classes once per process: JScript (CLSID_JScript) with its
// factory, VBScript (CLSID_VBScript) known but without one, so creating it answers
// CLASS_E_CLASSNOTAVAILABLE. A class that is registered already (a test's fake
// engine) is left as it is. Safe to call from any thread, any number of times.
HRESULT RegisterScriptEngines();

} // namespace plat
