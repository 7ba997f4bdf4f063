#include "zantorix/AsyncRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/BackgroundThreadManager.h"
#include "common/ErrorReporting.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/HangGuard.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "zantorix/AsyncScriptOp.h"
#include "zantorix/tests/ScriptTestWorld.h"

namespace {

using namespace zantorix_test;
using namespace std::chrono_literals;

constexpr auto kPatience = plat::testing::kHangGuard;

// A gate a thread can be held at until the test opens it.
class Gate {
public:
    void Wait() { m_future.wait(); }
    void Open() { m_promise.set_value(); }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_future = m_promise.get_future().share();
};

// What the operation and the listeners did, in order, from whichever thread.
class Journal {
public:
    void Add(std::string entry)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

enum class Raise { Nothing, OSError, StdException, Other };

class CRecordingOp final : public IAsyncOp {
public:
    explicit CRecordingOp(Journal& journal, Raise raise = Raise::Nothing) : m_journal(journal), m_raise(raise) {}
    HRESULT Run() override
    {
        m_journal.Add(plat::CurrentApartment() == plat::ApartmentKind::SingleThreaded ? "run in STA" : "run elsewhere");
        entered.Increment();
        if (gate) gate->Wait();
        switch (m_raise) {
        case Raise::Nothing:
            return S_OK;
        case Raise::OSError:
            ThrowOSErrorA(QX_HERE, ERROR_ACCESS_DENIED, "Run");
            return S_OK;
        case Raise::StdException:
            throw std::runtime_error("failed");
        case Raise::Other:
            throw 7;
        }
        return S_OK;
    }
    Gate* gate = nullptr;
    plat::AwaitableCounter entered;

private:
    Journal& m_journal;
    Raise m_raise;
};

class CRecordingListener final : public IAsyncRunnerListener {
public:
    CRecordingListener(Journal& journal, std::string name, plat::AwaitableCounter* deleted = nullptr,
                       Gate* gate = nullptr)
        : m_journal(journal), m_name(std::move(name)), m_deleted(deleted), m_gate(gate)
    {
    }
    ~CRecordingListener() override
    {
        if (m_deleted) m_deleted->Increment();
    }
    void OnAsyncRunnerComplete() override
    {
        if (m_gate) m_gate->Wait();
        m_journal.Add(m_name);
    }

private:
    Journal& m_journal;
    std::string m_name;
    plat::AwaitableCounter* m_deleted;
    Gate* m_gate;
};

class AsyncRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { m_manager.Start(); }
    void TearDown() override
    {
        plat::ComClearInjectedFailures();
        m_manager.StopAll();
    }

    // A runner on the test's manager whose thread objects count their release.
    CAsyncRunner* Track(CAsyncRunner* runner)
    {
        runner->SetThreadReleasedNotice([this] { m_threadsReleased.Increment(); });
        return runner;
    }

    // Before the manager, whose reaper counts on it until the manager is gone.
    plat::AwaitableCounter m_threadsReleased;
    Journal m_journal;
    plat::ManualClock m_clock;
    CBackgroundThreadManagerImpl m_manager{m_clock, 60000};
};

TEST_F(AsyncRunnerTest, ListenersRunInAttachOrderBeforeTheFinishedSignal)
{
    CAsyncRunner runner(false, &m_manager);
    Gate firstListener;
    runner.AttachListener(new CRecordingListener(m_journal, "first", nullptr, &firstListener));
    runner.AttachListener(new CRecordingListener(m_journal, "second"));
    CRecordingOp op(m_journal);
    runner.Start(&op);
    // The operation has ended and the first listener is held: WaitForFinish must
    // not return before both listeners ran.
    ASSERT_TRUE(op.entered.AwaitAtLeast(1, kPatience));
    std::thread opener([&] { firstListener.Open(); });
    runner.WaitForFinish();
    EXPECT_EQ(m_journal.Entries(), (std::vector<std::string>{"run in STA", "first", "second"}));
    opener.join();

    // A runner that keeps itself starts again once finished.
    runner.Start(&op);
    runner.WaitForFinish();
    EXPECT_EQ(m_journal.Entries().size(), 6u);
}

TEST_F(AsyncRunnerTest, ListenersRunWhenTheOperationRaises)
{
    for (const Raise raise : {Raise::OSError, Raise::StdException, Raise::Other}) {
        SCOPED_TRACE(static_cast<int>(raise));
        Journal journal;
        CAsyncRunner runner(false, &m_manager);
        runner.AttachListener(new CRecordingListener(journal, "listener"));
        CRecordingOp op(journal, raise);
        runner.Start(&op);
        runner.WaitForFinish();
        EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"run in STA", "listener"}));
    }
}

TEST_F(AsyncRunnerTest, MisuseRaisesAndLeavesTheRunAlone)
{
    CAsyncRunner runner(false, &m_manager);
    runner.AttachListener(new CRecordingListener(m_journal, "listener"));
    EXPECT_THROW(runner.Start(nullptr), CQuorlanException);
    // Nothing runs: returns at once.
    runner.WaitForFinish();

    Gate gate;
    CRecordingOp op(m_journal);
    op.gate = &gate;
    runner.Start(&op);
    EXPECT_THROW(runner.Start(&op), CQuorlanException);
    gate.Open();
    runner.WaitForFinish();
    EXPECT_EQ(m_journal.Entries(), (std::vector<std::string>{"run in STA", "listener"}));
}

TEST_F(AsyncRunnerTest, ASelfDeletingRunnerDeletesItsListenersAndItsThreadIsReaped)
{
    plat::AwaitableCounter listenersDeleted;
    auto* runner = Track(new CAsyncRunner(true, &m_manager));
    runner->AttachListener(new CRecordingListener(m_journal, "first", &listenersDeleted));
    runner->AttachListener(new CRecordingListener(m_journal, "second", &listenersDeleted));
    CRecordingOp op(m_journal);
    runner->Start(&op);
    ASSERT_TRUE(listenersDeleted.AwaitAtLeast(2, kPatience));
    EXPECT_EQ(m_journal.Entries(), (std::vector<std::string>{"run in STA", "first", "second"}));
    // The reaper, not a stop, lets the thread object go.
    EXPECT_TRUE(m_threadsReleased.AwaitAtLeast(1, kPatience));
}

TEST_F(AsyncRunnerTest, AnApartmentFailureMakesStartRaiseWithItsCode)
{
    CAsyncRunner runner(false, &m_manager);
    runner.AttachListener(new CRecordingListener(m_journal, "listener"));
    CRecordingOp op(m_journal);
    plat::ComInjectInitializeFailure(E_OUTOFMEMORY);
    try {
        runner.Start(&op);
        ADD_FAILURE() << "Start did not raise";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), E_OUTOFMEMORY);
    }
    runner.WaitForFinish();
    EXPECT_TRUE(m_journal.Entries().empty());

    // The failed start holds nothing: the next one runs.
    runner.Start(&op);
    runner.WaitForFinish();
    EXPECT_EQ(m_journal.Entries(), (std::vector<std::string>{"run in STA", "listener"}));
}

TEST_F(AsyncRunnerTest, StopAllAfterRunsLeavesNoThreadBehind)
{
    constexpr int kRuns = 4;
    plat::AwaitableCounter listenersDeleted;
    CRecordingOp op(m_journal);
    std::vector<std::unique_ptr<CAsyncRunner>> kept;
    for (int i = 0; i < kRuns; ++i) {
        if (i % 2 == 0) {
            auto* runner = Track(new CAsyncRunner(true, &m_manager));
            runner->AttachListener(new CRecordingListener(m_journal, "self-deleting", &listenersDeleted));
            runner->Start(&op);
        } else {
            kept.push_back(std::make_unique<CAsyncRunner>(false, &m_manager));
            Track(kept.back().get())->Start(&op);
        }
    }
    ASSERT_TRUE(listenersDeleted.AwaitAtLeast(kRuns / 2, kPatience));
    for (const auto& runner : kept) runner->WaitForFinish();
    m_manager.StopAll();
    EXPECT_TRUE(m_threadsReleased.AwaitAtLeast(kRuns, kPatience));
    EXPECT_EQ(op.entered.Value(), static_cast<std::uint64_t>(kRuns));
}

// ---- the script operation ---------------------------------------------------------

// Adds a host object for each run and can fail that step.
class CTestScriptOp final : public CAsyncScriptOp {
public:
    HRESULT AddNamedItems() override
    {
        ++added;
        if (addFailure) ThrowOSErrorA(QX_HERE, *addFailure, "AddNamedItems");
        GetRunner().AddNamedItem(u"Store", store.Get());
        return addResult;
    }
    HRESULT ReleaseNamedItems() override
    {
        ++released;
        return CAsyncScriptOp::ReleaseNamedItems();
    }
    bool StoreStillNamed() const { return GetRunner().GetNamedItem(u"Store") != nullptr; }
    bool HasScriptError() const { return GetRunner().HasError(); }

    const CComPtr<CFakeDocumentStore> store = MakeComObject<CFakeDocumentStore>();
    std::optional<std::uint32_t> addFailure;
    HRESULT addResult = S_OK;
    int added = 0;
    int released = 0;
};

class AsyncScriptOpTest : public ::testing::Test {
protected:
    AsyncScriptOpTest() : m_world(World()) {}
    void SetUp() override
    {
        m_manager.Start();
        std::lock_guard lock(Behaviour().mutex);
        Behaviour().failAt = EngineStep::None;
    }
    void TearDown() override
    {
        std::lock_guard lock(Behaviour().mutex);
        Behaviour().failAt = EngineStep::None;
    }

    std::shared_ptr<CScript> SignedScript(std::u16string_view text)
    {
        return std::make_shared<CScript>(MakeScript(Signed(m_world.trusted, text)));
    }
    HRESULT RunOnRunner(CAsyncScriptOp& op) { return zantorix_test::RunOnRunner(op, m_manager); }

    RunnerWorld& m_world;
    CBackgroundThreadManagerImpl m_manager;
};

TEST_F(AsyncScriptOpTest, EachScriptRunsInTurnAndScriptErrorsDoNotStopTheList)
{
    CTestScriptOp op;
    const CAsyncScriptOp::ScriptList scripts = {
        SignedScript(u"Store.Touch();\n"),
        SignedScript(u"Store.Touch();\nnull.x();\n"),
        std::make_shared<CScript>(MakeScript(u"Store.Touch();\n")), // unsigned: refused
        SignedScript(u"Store.Touch();\n"),
    };
    ASSERT_EQ(op.SetScripts(&scripts), S_OK);
    EXPECT_EQ(RunOnRunner(op), S_OK);
    EXPECT_EQ(op.store->touches, 3);
    EXPECT_TRUE(op.HasScriptError());
    EXPECT_FALSE(op.StoreStillNamed());
    EXPECT_EQ(op.released, 1);
}

TEST_F(AsyncScriptOpTest, FailuresBecomeTheRunsResult)
{
    const struct {
        const char* what;
        std::optional<std::uint32_t> addFailure;
        HRESULT addResult;
        EngineStep engineFailure;
        bool nullSecond;
        HRESULT expected;
        int touches;
    } cases[] = {
        {"a null entry after a script", std::nullopt, S_OK, EngineStep::None, true, E_FAIL, 1},
        {"a Win32 error", 5u, S_OK, EngineStep::None, false, static_cast<HRESULT>(0x80070005u), 0},
        {"a large Win32 code keeps its low 16 bits", 0x12345u, S_OK, EngineStep::None, false,
         static_cast<HRESULT>(0x80072345u), 0},
        {"an HRESULT stays", std::nullopt, S_OK, EngineStep::Create, false, E_OUTOFMEMORY, 0},
        {"AddNamedItems fails", std::nullopt, E_ACCESSDENIED, EngineStep::None, false, E_ACCESSDENIED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(Behaviour().mutex);
            Behaviour().failAt = c.engineFailure;
            Behaviour().failure = E_OUTOFMEMORY;
        }
        CTestScriptOp op;
        op.addFailure = c.addFailure;
        op.addResult = c.addResult;
        CAsyncScriptOp::ScriptList scripts = {SignedScript(u"Store.Touch();\n"), SignedScript(u"Store.Touch();\n")};
        if (c.nullSecond) scripts[1] = nullptr;
        ASSERT_EQ(op.SetScripts(&scripts), S_OK);
        EXPECT_EQ(RunOnRunner(op), c.expected);
        EXPECT_EQ(op.store->touches, c.touches);
        EXPECT_FALSE(op.StoreStillNamed());
    }
}

TEST_F(AsyncScriptOpTest, TheScriptListIsCopiedInAndAppendedOut)
{
    CTestScriptOp op;
    EXPECT_EQ(op.SetScripts(nullptr), E_INVALIDARG);
    EXPECT_EQ(op.GetScripts(nullptr), E_INVALIDARG);
    const auto a = SignedScript(u"var a;\n");
    const auto b = SignedScript(u"var b;\n");
    CAsyncScriptOp::ScriptList given = {a, b};
    ASSERT_EQ(op.SetScripts(&given), S_OK);
    given.clear();
    CAsyncScriptOp::ScriptList out = {b};
    ASSERT_EQ(op.GetScripts(&out), S_OK);
    EXPECT_EQ(out, (CAsyncScriptOp::ScriptList{b, a, b}));

    // An empty list still adds and releases the named items.
    const CAsyncScriptOp::ScriptList none;
    ASSERT_EQ(op.SetScripts(&none), S_OK);
    ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    EXPECT_EQ(op.Run(), S_OK);
    plat::CoUninitialize();
    EXPECT_EQ(op.added, 1);
    EXPECT_EQ(op.released, 1);
}

} // namespace
