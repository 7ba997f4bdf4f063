// The state-change operation as a session runs it for the service's veto pass:
// handed the change by the pass, run on a runner of its own, and reporting its
// end from the runner's listener.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/BackgroundThreadManager.h"
#include "kestrovaqx/power/VistaPowerSchemeUtils.h"
#include "kestrovaqx/power/WindowsPowerTransitions.h"
#include "kestrovaqx/statechange/StateChangeExecutor.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "platform/power/PowerActions.h"
#include "zantorix/AsyncRunner.h"
#include "zantorix/DocumentScript.h"
#include "zantorix/StateChangeScriptOp.h"
#include "zantorix/tests/ScriptTestWorld.h"

namespace {

using namespace zantorix_test;

class CRecordedExceptions final : public IConfigExceptionRecorder {
public:
    void SaveException(CExceptionRecord& record) override
    {
        std::lock_guard lock(m_mutex);
        m_codes.push_back(record.GetEventCause());
    }
    std::vector<std::int32_t> Codes() const
    {
        std::lock_guard lock(m_mutex);
        return m_codes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::int32_t> m_codes;
};

class COneProcess final : public IProtectedAppEnumerator {
public:
    void GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher& matcher,
                          std::map<DWORD, std::u16string>*) override
    {
        if (matcher.IsMatchingProcess(GetProcessInfo(4242))) found.insert(4242);
    }
    CProcessInfo GetProcessInfo(DWORD pid) const override { return CProcessInfo(false, u"editor", pid); }
};

// Reports the session's end to the service from the runner's thread.
class CCompletionListener final : public IAsyncRunnerListener {
public:
    CCompletionListener(CSessionProxy& sessions, std::uint32_t sessionId) : m_sessions(sessions), m_sessionId(sessionId)
    {
    }
    void OnAsyncRunnerComplete() override { m_sessions.OnStateChangeComplete(m_sessionId); }

private:
    CSessionProxy& m_sessions;
    std::uint32_t m_sessionId;
};

// A session agent in this process: the change goes to its operation, which runs
// on a runner that deletes itself.
class CScriptingAgent final : public ISessionStateChangeAgent {
public:
    CScriptingAgent(CSessionProxy& sessions, CStateChangeScriptOp& op, CBackgroundThreadManagerImpl& manager)
        : m_sessions(sessions), m_op(op), m_manager(manager)
    {
    }
    std::uint32_t SessionId() const override { return 1; }
    HRESULT OnStateChange(IStateChangeInstance* instance) override
    {
        m_op.ClearError();
        m_op.SetStateChangeInstance(instance);
        auto* runner = new CAsyncRunner(true, &m_manager);
        runner->AttachListener(new CCompletionListener(m_sessions, SessionId()));
        try {
            runner->Start(&m_op);
        } catch (...) {
            delete runner;
            m_op.ReleaseStateChangeInstance();
            return E_FAIL;
        }
        return S_OK;
    }

private:
    CSessionProxy& m_sessions;
    CStateChangeScriptOp& m_op;
    CBackgroundThreadManagerImpl& m_manager;
};

TEST(SessionVetoPass, AnUnsignedSaveScriptVetoesTheChangeAndNothingReachesThePowerJournal)
{
    RunnerWorld& world = World();
    (void)world;
    plat::ManualClock clock;
    CBackgroundThreadManagerImpl manager;
    manager.Start();
    CRecordedExceptions recorder;
    CSessionProxy sessions{{&clock, std::chrono::minutes(10)}};
    CApplicationProtectionMgr protection{nullptr, &recorder};
    CWindowsPowerTransitions transitions;
    CVistaPowerSchemeUtils schemes{&clock};
    CStateChangeExecutor executor{{&sessions, &protection, &transitions, &schemes, &recorder, &clock}};

    COneProcess processes;
    CStateChangeScriptOp op(clock, &processes);
    auto script = std::make_shared<CDocumentScript>();
    script->SetScriptName(u"save-editor");
    script->SetScriptLang(CScript::JScript);
    script->SetText(u"KestrovaDocumentStore.GetNew('a.txt', '/home/u/a.txt');");
    script->SetStateChanges(16);
    script->AddExe(u"editor");
    const CAsyncScriptOp::ScriptList scripts = {script};
    ASSERT_EQ(op.SetScripts(&scripts), S_OK);
    sessions.AddSessionAgent(std::make_shared<CScriptingAgent>(sessions, op, manager));

    ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    executor.ChangeState(3, false, false);
    std::vector<plat::PowerJournalEntry> journal;
    ASSERT_EQ(plat::ReadPowerJournal(&journal), ERROR_SUCCESS);
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(recorder.Codes(), std::vector<std::int32_t>{ExcVetoedByScript});
    BSTR name;
    ULONG line = 0;
    LONG character = 0;
    EXPECT_EQ(op.GetErrorInfo(&name, nullptr, nullptr, &line, &character), S_OK);
    EXPECT_EQ(name.Str(), u"save-editor");
    executor.OnServiceStop();
}

} // namespace
