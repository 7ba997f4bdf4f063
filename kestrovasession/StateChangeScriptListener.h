#pragma once
// CStateChangeScriptListener: tells the service, from the runner's thread, that
// this session's scripts for a power change have run. A script error goes first,
// as exception 20 with the user's name; then the completion, which the service
// waits for. The service's pointer crosses to the runner's thread in a stream.
#include <memory>

#include "common/QXLog.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "platform/com/Marshal.h"
#include "zantorix/AsyncOp.h"

class CSessionAgentState;
class CStateChangeScriptOp;

// The exception code of a script error in a session.
inline constexpr std::int32_t kExcSessionScriptError = 20;

class CStateChangeScriptListener final : public IAsyncRunnerListener {
public:
    // Marshals notify into the stream; raises "CoMarshalInterThreadInterfaceInStream
    // failed" with its HRESULT (a null notify among them). op: the operation whose
    // error is reported; state: the session id, the user's name and the current
    // notify pointer.
    CStateChangeScriptListener(ISessionNotify* notify, std::shared_ptr<CStateChangeScriptOp> op,
                               CSessionAgentState& state);
    ~CStateChangeScriptListener() override = default;

    // Never raises: a failure is logged. When the stream cannot give the pointer
    // back (the service went and came again meanwhile), the report goes through
    // the pointer the agent holds now, so the service still hears of completion.
    void OnAsyncRunnerComplete() override;

private:
    CComPtr<ISessionNotify> TakeNotify();
    void Report(ISessionNotify* notify);

    CComPtr<IStream> m_stream;
    std::shared_ptr<CStateChangeScriptOp> m_op;
    CSessionAgentState& m_state;

    QX_CLASS_LOGGER("KestrovaSession.KestrovaQXSession")
};
