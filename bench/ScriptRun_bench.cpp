// Running a script: one RunScript of a small signed JScript end to end (signer
// made from the trusted-keys file, signature check, a fresh engine, the script,
// close), and the signer's Verify of a script of 4 MiB, the largest it reads.
// The target is under 10 ms per small run in the release build.
//
// Keys are made at start-up; the trusted-keys file lives in a temporary state
// root, removed at exit.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/crypto/ScriptSignature.h"
#include "platform/crypto/ScriptSigner.h"
#include "zantorix/ScriptRunner.h"

namespace {

using plat::crypto::SigningKey;

class Setting {
public:
    static Setting& Get()
    {
        static Setting setting;
        return setting;
    }
    const SigningKey key = SigningKey::Generate();
    std::string trustFile;

private:
    Setting()
    {
        OpenKestrovaQXRegistryKey(KEY_ALL_ACCESS);
        CPropertyService::InitInstance(u"KestrovaSession");
        const std::string configDir = ToUtf8(CPropertyService::GetInstance().GetConfigDir());
        ::chmod(m_root.Join("Data").c_str(), 0700);
        ::chmod(configDir.c_str(), 0700);
        trustFile = configDir + "/" + plat::crypto::kTrustFileName;
        std::ofstream(trustFile, std::ios::binary) << plat::crypto::TrustFileLine(key.Public()) << "\n";
        ::chmod(trustFile.c_str(), 0600);
    }
    testsupport::ScopedStateRoot m_root;
};

std::u16string Signed(std::u16string_view text)
{
    return plat::Utf8ToUtf16(*plat::crypto::SignScriptText(Setting::Get().key, u".js", text, nullptr));
}

void BM_RunSmallScript(benchmark::State& state)
{
    plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CScript script;
    script.SetScriptName(u"small.js");
    script.SetScriptLang(CScript::JScript);
    script.SetText(Signed(u"var total = 0;\nfor (var i = 0; i < 100; i++) { total += i; }\n"));
    CScriptRunner runner;
    for (auto _ : state) runner.RunScript(&script);
    if (runner.HasError()) state.SkipWithError("the script did not run cleanly");
    plat::CoUninitialize();
}
BENCHMARK(BM_RunSmallScript)->Unit(benchmark::kMillisecond);

void BM_VerifyLargeScript(benchmark::State& state)
{
    // Lines of comment up to just under 4 MiB with the signature block.
    std::u16string body;
    const std::u16string line = u"// " + std::u16string(76, u'x') + u"\n";
    while (body.size() + line.size() < 4 * 1024 * 1024 - 1024) body += line;
    const BSTR text(Signed(body).c_str());
    CComPtr<IScriptSigner> signer;
    if (FAILED(plat::crypto::CreateScriptSigner(Setting::Get().trustFile, signer.Receive()))) {
        state.SkipWithError("no signer");
        return;
    }
    VARIANT_BOOL good = VARIANT_FALSE;
    for (auto _ : state) {
        signer->Verify(BSTR(u".js"), text, VARIANT_FALSE, &good);
        benchmark::DoNotOptimize(good);
    }
    if (good != VARIANT_TRUE) state.SkipWithError("the script was refused");
}
BENCHMARK(BM_VerifyLargeScript)->Unit(benchmark::kMillisecond);

} // namespace
