#include "zantorix/ScriptRunner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/com/Apartment.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "zantorix/tests/ScriptTestWorld.h"

namespace {

using namespace zantorix_test;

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

// A clock a test steps, whose waits tell what they saw: each look a waiter takes
// at the time is published, and a waiter that found its deadline reached is
// counted first. So once a test sees that a waiter looked at a time, it knows
// for certain whether the waiter fired at that time.
class CSteppedClock final : public plat::IClock {
public:
    FILETIME Now() const override { return plat::FileTimeFromUnixSeconds(1767225600) + Ticks(); }
    std::uint64_t Monotonic() const override { return kStart + Ticks(); }
    std::uint64_t SinceBoot() const override { return kStart + Ticks(); }
    std::uint64_t ProcessAge() const override { return Ticks(); }
    bool WaitUntil(std::uint64_t deadline, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& wake) const override
    {
        {
            std::lock_guard guard(m_mutex);
            m_waiters.push_back(&cv);
            ++m_waitsStarted;
        }
        m_looked.notify_all();
        bool reached = false;
        for (;;) {
            if (wake && wake()) break;
            {
                std::lock_guard guard(m_mutex);
                reached = kStart + m_ticks >= deadline;
                if (reached) ++m_fired;
                m_seen = m_ticks;
            }
            m_looked.notify_all();
            if (reached) break;
            // Bounded, as a step may race the look above.
            cv.wait_for(lock, std::chrono::milliseconds(5));
        }
        std::lock_guard guard(m_mutex);
        std::erase(m_waiters, &cv);
        return reached;
    }

    void Advance(std::uint64_t ticks)
    {
        std::lock_guard guard(m_mutex);
        m_ticks += ticks;
        for (std::condition_variable* cv : m_waiters) cv->notify_all();
    }
    // Until a waiter has begun; false only for a hang.
    bool AwaitWaiter() const
    {
        std::unique_lock guard(m_mutex);
        return m_looked.wait_for(guard, plat::testing::kHangGuard, [&] { return m_waitsStarted > 0; });
    }
    // Until a waiter looked at the time as it is now; then how often a waiter
    // has found its deadline reached.
    std::uint64_t FiredOnceSeen() const
    {
        std::unique_lock guard(m_mutex);
        m_looked.wait_for(guard, plat::testing::kHangGuard, [&] { return m_seen == m_ticks; });
        return m_fired;
    }

private:
    static constexpr std::uint64_t kStart = 1000 * plat::kTicksPerSecond;
    std::uint64_t Ticks() const
    {
        std::lock_guard guard(m_mutex);
        return m_ticks;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_looked;
    std::uint64_t m_ticks = 0;
    mutable std::uint64_t m_seen = ~0ull;
    mutable std::uint64_t m_fired = 0;
    mutable std::uint64_t m_waitsStarted = 0;
    mutable std::vector<std::condition_variable*> m_waiters;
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

// Without its trusted-keys file the signer cannot be made; the log says which
// file and why, not only the code.
TEST_F(ScriptRunnerTest, ASignerThatCannotBeMadeIsLoggedWithItsFileAndReason)
{
    const std::string trustFile =
        ToUtf8(CPropertyService::GetInstance().GetConfigDir()) + "/" + plat::crypto::kTrustFileName;
    std::string saved;
    {
        std::ifstream in(trustFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        saved = text.str();
    }
    plat::testing::HostileFiles hostile;
    for (const plat::testing::Hostile kind : plat::testing::kHostileButSize) {
        SCOPED_TRACE(plat::testing::HostileName(kind));
        hostile.Put(trustFile, kind);
        testsupport::ScopedLogCapture log;
        const int created = EnginesCreated();
        RunSigned(u"var x = 1;\n");
        EXPECT_EQ(EnginesCreated(), created);
        EXPECT_TRUE(log->Contains("Could not create script signer object"));
        EXPECT_TRUE(log->Contains(trustFile + "\" cannot be used: ")) << ::testing::PrintToString(log->Messages());
        EXPECT_TRUE(hostile.StillThere(trustFile, kind));
    }
    EXPECT_TRUE(hostile.OutsideUntouched());
    std::filesystem::remove_all(trustFile);
    std::ofstream(trustFile, std::ios::binary) << saved;
    ::chmod(trustFile.c_str(), 0600);
    m_runner.ClearError();
    RunSigned(u"var x = 1;\n");
    EXPECT_FALSE(m_runner.HasError());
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

// The deadline is the configured seconds to the tick: a script still running
// one tick before it is left alone, and stopped when it comes.
TEST_F(ScriptRunnerTest, AScriptRunsUntilItsDeadlineToTheTick)
{
    SetTimeoutValue(7);
    CSteppedClock clock;
    CScriptRunner runner{clock};
    std::uint64_t firedBefore = 0, firedAt = 0;
    std::thread mover([&] {
        if (!clock.AwaitWaiter()) return;
        clock.Advance(7 * plat::kTicksPerSecond - 1);
        firedBefore = clock.FiredOnceSeen();
        clock.Advance(1);
        firedAt = clock.FiredOnceSeen();
    });
    const CScript script = MakeScript(Signed(m_world.trusted, u"var n = 0;\nwhile (true) { n++; }\n"));
    runner.RunScript(&script);
    mover.join();
    EXPECT_EQ(firedBefore, 0u);
    EXPECT_EQ(firedAt, 1u);
    std::u16string source, description;
    std::uint32_t line = 0;
    std::int32_t character = 0;
    ASSERT_TRUE(runner.GetErrorInfo(source, description, line, character));
    EXPECT_EQ(source, u"Script Execution");
    EXPECT_EQ(description, u"The script did not finish within 7 seconds");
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

// A session's programs run as its user, who may read the machine hive but may
// neither create nor change anything in it: the administrator's deadline is still
// the one their scripts get, and reading it is nothing to complain about.
TEST_F(ScriptRunnerTest, ASessionsUserGetsTheAdministratorsDeadline)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    SetTimeoutValue(1200);
    EXPECT_EQ(plat::testing::RunAsUid(65534, "ScriptRunnerAsNobody.DISABLED_ReadsTheAdministratorsDeadline"), 0);
}

TEST(ScriptRunnerAsNobody, DISABLED_ReadsTheAdministratorsDeadline)
{
    testsupport::ScopedLogCapture log;
    EXPECT_EQ(CScriptRunner::ReadTimeoutSeconds(), 1200);
    for (const auto& line : log->Lines())
        EXPECT_TRUE(line.level != "ERROR" && line.level != "WARN") << line.level << " " << line.message;
}

// Every script of every power change reads the deadline: a key that cannot be
// opened is one warning until a read succeeds again; a missing key is the default
// without a word.
TEST_F(ScriptRunnerTest, AnUnreadableDeadlineIsOneWarningAndTheDefault)
{
    testsupport::ScopedLogCapture log;
    SetTimeoutValue(1200);
    const auto warnings = [&log] {
        std::size_t count = 0;
        for (const auto& line : log->Lines()) {
            EXPECT_NE(line.level, "ERROR") << line.message;
            if (line.message.find("Could not read ScriptTimeoutSeconds") != std::string::npos) {
                EXPECT_EQ(line.level, "WARN");
                ++count;
            }
        }
        return count;
    };
    plat::RegInjectFailure(plat::RegOp::Open, ERROR_FILE_NOT_FOUND, u"Quorlan\\KestrovaQX");
    EXPECT_EQ(CScriptRunner::ReadTimeoutSeconds(), 300);
    EXPECT_EQ(warnings(), 0u);

    plat::RegInjectFailure(plat::RegOp::Open, ERROR_ACCESS_DENIED, u"Quorlan\\KestrovaQX", 2);
    EXPECT_EQ(CScriptRunner::ReadTimeoutSeconds(), 300);
    EXPECT_EQ(CScriptRunner::ReadTimeoutSeconds(), 300);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_TRUE(log->Contains("Access is denied"));
    EXPECT_EQ(CScriptRunner::ReadTimeoutSeconds(), 1200);

    plat::RegInjectFailure(plat::RegOp::Open, ERROR_ACCESS_DENIED, u"Quorlan\\KestrovaQX");
    EXPECT_EQ(CScriptRunner::ReadTimeoutSeconds(), 300);
    EXPECT_EQ(warnings(), 2u);
    plat::RegClearInjectedFailures();
}

TEST_F(ScriptRunnerTest, AScriptThatExhaustsItsMemoryIsStopped)
{
    RunSigned(u"var s = 'x', kept = [];\nfor (;;) { kept.push(s); s = s + s; }\n");
    const auto error = Error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->source, u"Script Execution");
}

} // namespace
