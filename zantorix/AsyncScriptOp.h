#pragma once
// The base script operation: runs its scripts one after the other through its
// script runner, with the named items that a derived operation adds for the run,
// and keeps the last script error in the runner. Script errors do not stop the
// list; a failure to set a script up does, and becomes the run's HRESULT.
//
// The operation owns its scripts. Runs of one operation are serialised; the list
// may be replaced at any time (a configuration push), and a run works on the list
// as it was when the run began.
#include <memory>
#include <mutex>
#include <vector>

#include "common/QXLog.h"
#include "platform/base/Clock.h"
#include "zantorix/AsyncOp.h"
#include "zantorix/ScriptRunner.h"

class CAsyncScriptOp : public IAsyncOp {
    static constexpr char kLoggerName[] = "ScriptExecution.CAsyncScriptOp";

public:
    using ScriptList = std::vector<std::shared_ptr<CScript>>;

    explicit CAsyncScriptOp(const plat::IClock& clock = plat::Clock());
    ~CAsyncScriptOp() override = default;
    CAsyncScriptOp(const CAsyncScriptOp&) = delete;
    CAsyncScriptOp& operator=(const CAsyncScriptOp&) = delete;

    // Named items, each script in turn, named items released. The failure of
    // AddNamedItems is returned as it is; a raised failure becomes an HRESULT
    // (ResultOfCaughtException). Runs in a COM apartment.
    HRESULT Run() override;
    // Nothing; S_OK. The runner does not call it.
    virtual HRESULT OnComplete();
    // S_OK here: a derived operation adds its objects to the runner.
    virtual HRESULT AddNamedItems();
    // Releases every named item of the runner; S_OK.
    virtual HRESULT ReleaseNamedItems();
    // E_INVALIDARG for null; else the list becomes a copy of the given one.
    virtual HRESULT SetScripts(const ScriptList* scripts);
    // E_INVALIDARG for null; else appends the list to what the vector holds.
    virtual HRESULT GetScripts(ScriptList* scripts) const;

protected:
    // The list as it is now.
    ScriptList SnapshotScripts() const;
    CScriptRunner& GetRunner() noexcept { return m_runner; }
    const CScriptRunner& GetRunner() const noexcept { return m_runner; }
    // Held by a run from start to end.
    std::recursive_mutex& RunLock() noexcept { return m_runLock; }
    // Inside a catch: logs the exception being handled (on the named logger) and
    // gives the run's result. A COSException's positive code c gives 0x80070000
    // plus the low 16 bits of c, any other code stays as it is; every other
    // exception E_FAIL.
    static HRESULT ResultOfCaughtException(const char* loggerName = kLoggerName) noexcept;

private:
    std::recursive_mutex m_runLock;
    mutable std::mutex m_scriptsLock;
    ScriptList m_scripts;
    CScriptRunner m_runner;
};
