#include "zantorix/ScriptRunner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassTable.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/crypto/ScriptSignature.h"
#include "platform/crypto/TrustedKeys.h"
#include "platform/scripting/JScriptEngine.h"

namespace {

using plat::crypto::SigningKey;

// How the JScript class of this program makes its engines: the real engine, or
// one that fails a set-up step with the given code.
// Record: an engine that fails nothing and only records its named items.
enum class EngineStep { None, Record, Create, SetScriptSite, InitNew, AddNamedItem };
struct EngineBehaviour {
    std::mutex mutex;
    EngineStep failAt = EngineStep::None;
    HRESULT failure = S_OK;
    int created = 0;
    int failingAlive = 0;
    std::vector<std::u16string> namedItems; // as the failing engine received them
};
EngineBehaviour& Behaviour()
{
    static EngineBehaviour behaviour;
    return behaviour;
}

HRESULT FailureAt(EngineStep step)
{
    EngineBehaviour& b = Behaviour();
    std::lock_guard lock(b.mutex);
    return b.failAt == step ? b.failure : S_OK;
}

class CFailingEngine final : public CUnknownImpl<IActiveScript, IActiveScriptParse> {
public:
    CFailingEngine()
    {
        std::lock_guard lock(Behaviour().mutex);
        ++Behaviour().failingAlive;
    }
    ~CFailingEngine() override
    {
        std::lock_guard lock(Behaviour().mutex);
        --Behaviour().failingAlive;
    }
    HRESULT SetScriptSite(IActiveScriptSite* site) override
    {
        if (HRESULT hr = FailureAt(EngineStep::SetScriptSite); FAILED(hr)) return hr;
        m_site = site; // held as a real engine holds it, so a leak of the engine shows
        return S_OK;
    }
    HRESULT SetScriptState(SCRIPTSTATE) override { return S_OK; }
    HRESULT GetScriptState(SCRIPTSTATE* state) override
    {
        *state = SCRIPTSTATE_INITIALIZED;
        return S_OK;
    }
    HRESULT Close() override
    {
        m_site = nullptr;
        return S_OK;
    }
    HRESULT AddNamedItem(const char16_t* name, DWORD) override
    {
        {
            std::lock_guard lock(Behaviour().mutex);
            Behaviour().namedItems.emplace_back(name);
        }
        return FailureAt(EngineStep::AddNamedItem);
    }
    HRESULT InterruptScriptThread(SCRIPTTHREADID, const EXCEPINFO*, DWORD) override { return S_OK; }
    HRESULT InitNew() override { return FailureAt(EngineStep::InitNew); }
    HRESULT ParseScriptText(const char16_t*, const char16_t*, IUnknown*, const char16_t*, std::uint64_t, ULONG, DWORD,
                            VARIANT*, EXCEPINFO*) override
    {
        return S_OK;
    }

private:
    CComPtr<IActiveScriptSite> m_site;
};

class CEngineFactory final : public CUnknownImpl<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        EngineStep failAt;
        {
            std::lock_guard lock(Behaviour().mutex);
            ++Behaviour().created;
            failAt = Behaviour().failAt;
        }
        if (failAt == EngineStep::Create) return FailureAt(EngineStep::Create);
        if (failAt == EngineStep::None) return MakeComObject<plat::CJScriptEngine>()->QueryInterface(iid, object);
        return MakeComObject<CFailingEngine>()->QueryInterface(iid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// What every runner test shares for the life of the program: a state root whose
// configuration folder holds the trusted-keys file (the runner registers the
// signer over it once), the key it trusts, and this program's JScript class,
// registered before the runner registers the real engines.
struct RunnerWorld {
    RunnerWorld()
    {
        OpenKestrovaQXRegistryKey(KEY_ALL_ACCESS);
        CPropertyService::InitInstance(u"KestrovaSession");
        const std::string configDir = ToUtf8(CPropertyService::GetInstance().GetConfigDir());
        ::chmod(root.Join("Data").c_str(), 0700);
        ::chmod(configDir.c_str(), 0700);
        const std::string trustFile = configDir + "/" + plat::crypto::kTrustFileName;
        std::ofstream(trustFile, std::ios::binary) << plat::crypto::TrustFileLine(trusted.Public()) << "\n";
        ::chmod(trustFile.c_str(), 0600);
        DWORD cookie = 0;
        plat::CoRegisterClass(CLSID_JScript, u"", MakeComObject<CEngineFactory>().Get(), &cookie);
    }
    testsupport::ScopedStateRoot root;
    const SigningKey trusted = SigningKey::Generate();
};
RunnerWorld& World()
{
    static RunnerWorld world;
    return world;
}

std::u16string Signed(const SigningKey& key, std::u16string_view text, std::u16string_view extension = u".js")
{
    return plat::Utf8ToUtf16(*plat::crypto::SignScriptText(key, extension, text, nullptr));
}

CScript MakeScript(std::u16string text, CScript::ScriptLanguageEnum language = CScript::JScript)
{
    CScript script;
    script.SetScriptName(u"test.js");
    script.SetScriptLang(language);
    script.SetText(text);
    return script;
}

void SetTimeoutValue(std::optional<std::int32_t> seconds)
{
    const plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_ALL_ACCESS);
    if (seconds)
        SetRegistryDWORD(key, u"ScriptTimeoutSeconds", *seconds);
    else
        plat::RegDeleteValue(key, u"ScriptTimeoutSeconds");
}

struct RecordedError {
    std::u16string source;
    std::u16string description;
    std::uint32_t line = 0;
    std::int32_t character = 0;
};

struct IFakeDocumentStore : IDispatch {
    static constexpr IID kIID = MakeGuid("2B7F4C10-8D3E-4A61-B5F2-0C9E7A1D3B58");
    using Base = IDispatch;
};

// Shaped like the document store a save script gets: GetNew with an optional
// extension, LogMessage taking its message as a BSTR*, Close that fails with a
// described error, and Touch, which counts its calls.
class CFakeDocumentStore final : public plat::CDispatchImpl<IFakeDocumentStore> {
public:
    CFakeDocumentStore()
        : CDispatchImpl({
              {u"GetNew", 1, DISPATCH_METHOD, 1, 1,
               [](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT name;
                   if (HRESULT hr = args.Get(0, VT_BSTR, name); FAILED(hr)) return hr;
                   std::u16string extension = u"(none)";
                   if (!args.IsMissing(1)) {
                       VARIANT ext;
                       if (HRESULT hr = args.Get(1, VT_BSTR, ext); FAILED(hr)) return hr;
                       extension = ext.BstrVal().Str();
                   }
                   return VARIANT::FromBstr(name.BstrVal().Str() + extension);
               }},
              {u"LogMessage", 2, DISPATCH_METHOD, 1, 0,
               [this](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT message;
                   if (HRESULT hr = args.Get(0, VT_BSTR, message); FAILED(hr)) return hr;
                   messages.push_back(message.BstrVal().Str());
                   return S_OK;
               }},
              {u"Close", 3, DISPATCH_METHOD, 0, 0,
               [](plat::CDispArgs&) -> plat::DispResult {
                   plat::SetThreadErrorInfo(GUID{}, u"Zantorix.DocumentStore", u"The store is closed");
                   return E_ACCESSDENIED;
               }},
              {u"Touch", 4, DISPATCH_METHOD, 0, 0,
               [this](plat::CDispArgs&) -> plat::DispResult {
                   ++touches;
                   return S_OK;
               }},
          })
    {
    }
    // Used on the runner's thread only.
    std::vector<std::u16string> messages;
    int touches = 0;
};

struct IFakeSavedDocuments : IDispatch {
    static constexpr IID kIID = MakeGuid("6C0D2E91-3F4B-4A7C-9E15-7B8A2D4C6F03");
    using Base = IDispatch;
};

// Shaped like the saved documents a restore script walks: Count and Item(i), one-based.
class CFakeSavedDocuments final : public plat::CDispatchImpl<IFakeSavedDocuments> {
public:
    explicit CFakeSavedDocuments(std::vector<std::u16string> paths)
        : CDispatchImpl({
              {u"Count", 1, DISPATCH_PROPERTYGET, 0, 0,
               [this](plat::CDispArgs&) -> plat::DispResult {
                   return VARIANT::FromI4(static_cast<std::int32_t>(m_paths.size()));
               }},
              {u"Item", 2, DISPATCH_PROPERTYGET, 1, 0,
               [this](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT index;
                   if (HRESULT hr = args.Get(0, VT_I4, index); FAILED(hr)) return hr;
                   if (index.IntVal() < 1 || index.IntVal() > static_cast<std::int64_t>(m_paths.size()))
                       return E_INVALIDARG;
                   return VARIANT::FromBstr(m_paths[static_cast<std::size_t>(index.IntVal() - 1)]);
               }},
          }),
          m_paths(std::move(paths))
    {
    }

private:
    std::vector<std::u16string> m_paths;
};

class ScriptRunnerTest : public ::testing::Test {
protected:
    ScriptRunnerTest() : m_world(World()) {}
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        SetTimeoutValue(std::nullopt);
        std::lock_guard lock(Behaviour().mutex);
        Behaviour().failAt = EngineStep::None;
        Behaviour().namedItems.clear();
    }
    void TearDown() override
    {
        {
            std::lock_guard lock(Behaviour().mutex);
            Behaviour().failAt = EngineStep::None;
        }
        plat::CoUninitialize();
    }

    int EnginesCreated()
    {
        std::lock_guard lock(Behaviour().mutex);
        return Behaviour().created;
    }
    std::optional<RecordedError> Error() const
    {
        RecordedError e;
        if (!m_runner.GetErrorInfo(e.source, e.description, e.line, e.character)) return std::nullopt;
        return e;
    }
    void RunSigned(std::u16string_view text)
    {
        const CScript script = MakeScript(Signed(m_world.trusted, text));
        m_runner.RunScript(&script);
    }
    // Runs the script while another thread moves the clock by the seconds once
    // the runner's deadline wait has begun.
    void RunSignedAndAdvance(std::u16string_view text, std::uint64_t seconds)
    {
        const std::uint64_t waits = m_clock.WaitsStarted();
        std::thread mover([&] {
            if (m_clock.AwaitWaitsStarted(waits + 1)) m_clock.AdvanceSeconds(seconds);
        });
        RunSigned(text);
        mover.join();
    }

    RunnerWorld& m_world;
    plat::ManualClock m_clock;
    CScriptRunner m_runner{m_clock};
};

TEST_F(ScriptRunnerTest, RefusedScriptsNeverReachAnEngine)
{
    const SigningKey stranger = SigningKey::Generate();
    const std::u16string good = Signed(m_world.trusted, u"var x = 1;\n");
    const struct {
        const char* what;
        std::u16string text;
    } cases[] = {
        {"unsigned", u"var x = 1;\n"},
        {"changed after signing", u"x = 2;\n" + good},
        {"signed with a key not trusted", Signed(stranger, u"var x = 1;\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_runner.SetErrorInfo(u"earlier", u"earlier error", 7, 3);
        m_runner.ClearError();
        const int created = EnginesCreated();
        const CScript script = MakeScript(c.text);
        m_runner.RunScript(&script);
        EXPECT_EQ(EnginesCreated(), created);
        const auto error = Error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->source, u"Script Verification");
        EXPECT_EQ(error->description, u"Could not verify script");
        EXPECT_EQ(error->line, 0u);
        EXPECT_EQ(error->character, 0);
    }
    // The flag stays through a clean run until the caller clears it.
    const CScript script = MakeScript(good);
    m_runner.RunScript(&script);
    EXPECT_TRUE(m_runner.HasError());
    m_runner.ClearError();
    std::u16string untouched = u"untouched";
    std::uint32_t line = 9;
    std::int32_t character = 9;
    EXPECT_FALSE(m_runner.GetErrorInfo(untouched, untouched, line, character));
    EXPECT_EQ(untouched, u"untouched");
}

TEST_F(ScriptRunnerTest, ScriptErrorsAreRecordedWithTheirLine)
{
    RunSigned(u"var a = 1;\nvar b = 2;\n");
    EXPECT_FALSE(m_runner.HasError());

    RunSigned(u"var a = 1;\nvar b = 2;\nnull.x();\nvar c = 3;\n");
    auto error = Error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->source, u"JScript runtime error");
    EXPECT_EQ(error->line, 3u);

    m_runner.ClearError();
    RunSigned(u"var a = 1;\nvar = ;\n");
    error = Error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->source, u"JScript compilation error");
    EXPECT_EQ(error->line, 2u);
}

TEST_F(ScriptRunnerTest, LanguageAndScriptArgumentsAreChecked)
{
    EXPECT_THROW(m_runner.RunScript(nullptr), CQuorlanException);
    // No language chosen: verified as JScript, then refused before any engine.
    const int created = EnginesCreated();
    const CScript script = MakeScript(Signed(m_world.trusted, u"var x = 1;\n"), CScript::NoLanguage);
    EXPECT_THROW(m_runner.RunScript(&script), CQuorlanException);
    EXPECT_EQ(EnginesCreated(), created);
    EXPECT_FALSE(m_runner.HasError());

    const CComPtr<CFakeDocumentStore> store = MakeComObject<CFakeDocumentStore>();
    EXPECT_THROW(m_runner.AddNamedItem(u"", store.Get()), CQuorlanException);
    EXPECT_THROW(m_runner.AddNamedItem(u"Store", nullptr), CQuorlanException);
}

TEST_F(ScriptRunnerTest, NamedItemsGoToTheEngineInNameOrderAndTheFirstOfANameStays)
{
    const CComPtr<CFakeDocumentStore> first = MakeComObject<CFakeDocumentStore>();
    const CComPtr<CFakeDocumentStore> second = MakeComObject<CFakeDocumentStore>();
    m_runner.AddNamedItem(u"Session", first.Get());
    m_runner.AddNamedItem(u"Process", first.Get());
    m_runner.AddNamedItem(u"KestrovaDocumentStore", first.Get());
    m_runner.AddNamedItem(u"Process", second.Get());
    EXPECT_EQ(m_runner.GetNamedItem(u"Process"), static_cast<IUnknown*>(first.Get()));
    EXPECT_EQ(m_runner.GetNamedItem(u"Absent"), nullptr);

    RunSigned(u"Process.Touch();\nSession.Touch();\n");
    EXPECT_FALSE(m_runner.HasError());
    EXPECT_EQ(first->touches, 2);
    EXPECT_EQ(second->touches, 0);

    {
        std::lock_guard lock(Behaviour().mutex);
        Behaviour().failAt = EngineStep::Record;
    }
    RunSigned(u"var x = 1;\n");
    std::lock_guard lock(Behaviour().mutex);
    EXPECT_EQ(Behaviour().namedItems,
              (std::vector<std::u16string>{u"KestrovaDocumentStore", u"Process", u"Session"}));
}

TEST_F(ScriptRunnerTest, ScriptsCallHostObjectsByNameAndSeeTheirFailures)
{
    const CComPtr<CFakeDocumentStore> store = MakeComObject<CFakeDocumentStore>();
    m_runner.AddNamedItem(u"KestrovaDocumentStore", store.Get());
    RunSigned(u"var s = KestrovaDocumentStore;\n"
              u"s.LogMessage(s.GetNew('report'));\n"
              u"s.logmessage(s.getnew('report', '.doc'));\n"
              u"s.Close();\n"
              u"s.LogMessage('after');\n");
    EXPECT_EQ(store->messages, (std::vector<std::u16string>{u"report(none)", u"report.doc"}));
    const auto error = Error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, u"The store is closed");
    EXPECT_EQ(error->line, 4u);
}

// Save scripts are mostly VBScript: the same store, reached the same way, and a
// failing member stops the script at its own line.
TEST_F(ScriptRunnerTest, VBScriptSaveScriptsCallTheStoreAndStopAtAFailure)
{
    const CComPtr<CFakeDocumentStore> store = MakeComObject<CFakeDocumentStore>();
    m_runner.AddNamedItem(u"KestrovaDocumentStore", store.Get());
    CScript script = MakeScript(Signed(m_world.trusted,
                                       u"Dim s\n"
                                       u"Set s = KestrovaDocumentStore\n"
                                       u"s.LogMessage s.GetNew(\"report\", \".doc\")\n"
                                       u"s.Close\n"
                                       u"s.LogMessage \"after\"\n",
                                       u".vbs"),
                                CScript::VBScript);
    script.SetScriptName(u"save.vbs");
    m_runner.RunScript(&script);
    EXPECT_EQ(store->messages, (std::vector<std::u16string>{u"report.doc"}));
    const auto error = Error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, u"The store is closed");
    EXPECT_EQ(error->line, 4u);
}

TEST_F(ScriptRunnerTest, VBScriptRestoreScriptsWalkTheSavedDocuments)
{
    const CComPtr<CFakeDocumentStore> store = MakeComObject<CFakeDocumentStore>();
    const CComPtr<CFakeSavedDocuments> documents =
        MakeComObject<CFakeSavedDocuments>(std::vector<std::u16string>{u"/docs/a.txt", u"/docs/b & c.doc"});
    m_runner.AddNamedItem(u"KestrovaDocumentStore", store.Get());
    m_runner.AddNamedItem(u"SavedDocuments", documents.Get());
    CScript script = MakeScript(Signed(m_world.trusted,
                                       u"Option Explicit\n"
                                       u"Dim i, path\n"
                                       u"For i = 1 To SavedDocuments.Count\n"
                                       u"  path = SavedDocuments.Item(i)\n"
                                       u"  If InStr(path, \".doc\") > 0 Then\n"
                                       u"    KestrovaDocumentStore.LogMessage \"reopen \" & path\n"
                                       u"  Else\n"
                                       u"    KestrovaDocumentStore.LogMessage \"skip \" & path\n"
                                       u"  End If\n"
                                       u"Next\n",
                                       u".vbs"),
                                CScript::VBScript);
    script.SetScriptName(u"restore.vbs");
    m_runner.RunScript(&script);
    EXPECT_FALSE(Error());
    EXPECT_EQ(store->messages, (std::vector<std::u16string>{u"skip /docs/a.txt", u"reopen /docs/b & c.doc"}));
}

TEST_F(ScriptRunnerTest, SetUpFailuresRaiseTheirCodeAndReleaseTheEngine)
{
    const CComPtr<CFakeDocumentStore> store = MakeComObject<CFakeDocumentStore>();
    m_runner.AddNamedItem(u"Store", store.Get());
    const struct {
        EngineStep step;
        HRESULT hr;
    } cases[] = {
        {EngineStep::Create, E_OUTOFMEMORY},
        {EngineStep::SetScriptSite, E_UNEXPECTED},
        {EngineStep::InitNew, E_FAIL},
        {EngineStep::AddNamedItem, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        {
            std::lock_guard lock(Behaviour().mutex);
            Behaviour().failAt = c.step;
            Behaviour().failure = c.hr;
        }
        try {
            RunSigned(u"var x = 1;\n");
            ADD_FAILURE() << "no exception";
        } catch (const COSException& e) {
            EXPECT_EQ(e.GetCode(), c.hr);
        }
        std::lock_guard lock(Behaviour().mutex);
        EXPECT_EQ(Behaviour().failingAlive, 0);
    }
    EXPECT_FALSE(m_runner.HasError());
}

TEST_F(ScriptRunnerTest, ScriptsThatDoNotEndAreStoppedAtTheDeadline)
{
    const struct {
        const char* what;
        std::optional<std::int32_t> configured;
        std::uint64_t seconds;
        std::u16string text;
    } cases[] = {
        {"endless loop, default deadline", std::nullopt, 300, u"var n = 0;\nwhile (true) { n++; }\n"},
        {"catches everything, configured deadline", 7, 7,
         u"for (;;) {\n  try { for (;;) {} } catch (e) {} finally { continue; }\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetTimeoutValue(c.configured);
        m_runner.ClearError();
        RunSignedAndAdvance(c.text, c.seconds);
        const auto error = Error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->source, u"Script Execution");
    }
    // The deadline ends with the run: a quick script leaves no wait behind.
    m_runner.ClearError();
    RunSigned(u"var x = 1;\n");
    EXPECT_FALSE(m_runner.HasError());
    EXPECT_EQ(m_clock.Waiting(), 0u);
}

TEST_F(ScriptRunnerTest, TheDeadlineComesFromTheServiceKey)
{
    const struct {
        std::optional<std::int32_t> configured;
        std::int32_t expected;
    } cases[] = {
        {std::nullopt, 300}, {1, 1}, {45, 45}, {86400, 86400}, {0, 300}, {-5, 300}, {86401, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured ? *c.configured : -999);
        SetTimeoutValue(c.configured);
        EXPECT_EQ(CScriptRunner::ReadTimeoutSeconds(), c.expected);
    }
    // Another type than REG_DWORD counts as missing.
    const plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_ALL_ACCESS);
    SetRegistryWSTR(key, u"ScriptTimeoutSeconds", u"5");
    EXPECT_EQ(CScriptRunner::ReadTimeoutSeconds(), 300);
}

TEST_F(ScriptRunnerTest, AScriptThatExhaustsItsMemoryIsStopped)
{
    RunSigned(u"var s = 'x', kept = [];\nfor (;;) { kept.push(s); s = s + s; }\n");
    const auto error = Error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->source, u"Script Execution");
}

} // namespace
