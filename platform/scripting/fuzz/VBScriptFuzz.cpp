// Fuzz entry point of the VBScript engine: each input (bytes taken as Latin-1) is
// compiled and, when it compiles, run with a small step budget and memory cap.
// Every outcome is a value or a reported error; a crash, a hang or a sanitizer
// report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/scripting/VBScriptEngine.h"

namespace {

class CFuzzEngine final : public plat::CScriptEngine {
public:
    CFuzzEngine()
        : CScriptEngine(
              plat::kVBScriptErrorSources,
              [](plat::CScriptContext& c) { return plat::MakeVBScriptLanguage(c, 20000); }, 4u * 1024 * 1024)
    {
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::u16string text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char16_t>(data[i]);
    CComPtr<plat::CScriptEngine> engine = MakeComObject<CFuzzEngine>();
    if (FAILED(engine->InitNew())) return 0;
    if (SUCCEEDED(engine->ParseScriptText(text.c_str(), nullptr, nullptr, nullptr, 0, 1, 0, nullptr, nullptr)))
        (void)engine->SetScriptState(SCRIPTSTATE_STARTED);
    engine->Close();
    return 0;
}
