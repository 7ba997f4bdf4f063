#pragma once
// The run of a session's save scripts before a power change (standby, hibernate,
// shutdown). For each application-protection script that covers the change, and
// for each running process of its application in ascending id order, the script
// runs with the change's document store ("KestrovaDocumentStore"), the desktop
// automation session ("Session") and the process ("Process") when they exist.
// A script that fails, or that cannot be verified, vetoes the change: the
// instance is marked vetoed through the store object, the error is kept for the
// owner, and no further script runs.
//
// The owner hands the change over with SetStateChangeInstance and then starts
// the operation on a runner; the instance crosses to the runner's thread as a
// one-shot stream. A plain state-change script in the list runs once per
// matching change, without a process.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/protection/ProtectedAppEnumerator.h"
#include "platform/com/Marshal.h"
#include "zantorix/AsyncScriptOp.h"

class CDocumentScript;
class CInternalDocumentStore;
struct IDocumentStore;
struct ILogonSession;

class CStateChangeScriptOp : public CAsyncScriptOp {
public:
    // enumerator: the search for the applications' processes (the machine's when
    // null), kept by the caller for the operation's life.
    explicit CStateChangeScriptOp(const plat::IClock& clock = plat::Clock(),
                                  IProtectedAppEnumerator* enumerator = nullptr);
    // Releases an instance still pending.
    ~CStateChangeScriptOp() override;

    // Keeps the instance for the next Run. Raises "Invalid call sequence" while
    // one is pending, and with the HRESULT when it cannot be kept.
    HRESULT SetStateChangeInstance(IStateChangeInstance* instance);
    // Drops a pending instance: for an owner whose runner did not start.
    void ReleaseStateChangeInstance() noexcept;

    // As the base; logs the applications. A null list keeps the old one.
    HRESULT SetScripts(const ScriptList* scripts) override;
    // Runs the scripts for the pending instance (consumed, whatever happens). S_OK
    // for a change that runs no script; else the result of creating the session
    // object; a set-up failure as an HRESULT. Raises nothing.
    HRESULT Run() override;

    HRESULT ClearError();
    // VARIANT_TRUE when a script vetoed since the last ClearError.
    HRESULT HasError(VARIANT_BOOL* hasError) const;
    // The vetoing script's name and its error; each BSTR pointer may be null.
    // The fields are given whether or not the flag is set.
    HRESULT GetErrorInfo(BSTR* scriptName, BSTR* source, BSTR* description, ULONG* line, LONG* character) const;

private:
    HRESULT RunAppProtScripts(IStateChangeInstance* instance, std::int32_t type);
    // Runs the script once with the store's object, the session's and the
    // process's; true when the runner recorded an error.
    bool RunOnce(const CScript& script, IDocumentStore* store, ILogonSession* session,
                 std::optional<DWORD> processId);
    void RecordVeto(const std::u16string& scriptName, IDocumentStore* store);
    bool ErrorFlag() const;

    const plat::IClock& m_clock;
    IProtectedAppEnumerator* const m_enumerator;

    // The pending instance and the error fields: the owner's thread and the
    // runner's meet here.
    mutable std::mutex m_mutex;
    CComPtr<IStream> m_pending;
    std::u16string m_errorScriptName;
    std::u16string m_errorSource;
    std::u16string m_errorDescription;
    ULONG m_errorLine = 0;
    LONG m_errorCharacter = 0;
    bool m_hasError = false;

    QX_CLASS_LOGGER("ScriptExecution.CStateChangeScriptOp")
};
