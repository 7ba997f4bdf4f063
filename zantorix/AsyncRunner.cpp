#include "zantorix/AsyncRunner.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "common/BackgroundThread.h"
#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"

struct CAsyncRunner::RunState {
    std::mutex mutex;
    std::condition_variable changed;
    // From Start until the listeners ran and the finished signal was given.
    bool running = false;
    // The run's thread has answered: startResult says whether it entered its apartment.
    bool started = false;
    HRESULT startResult = S_OK;
};

// The run's thread: it runs the operation once, even when a stop was asked for
// before it began, since Start waits for its answer.
class CAsyncRunner::CRunThread final : public CBackgroundThread {
public:
    CRunThread(CAsyncRunner* runner, IAsyncOp* op, bool deleteWhenFinished, std::shared_ptr<RunState> state,
               std::function<void()> released, CBackgroundThreadManagerImpl* manager)
        : CBackgroundThread(u"AsyncRunner", manager), m_runner(runner), m_op(op),
          m_deleteWhenFinished(deleteWhenFinished), m_state(std::move(state)), m_released(std::move(released))
    {
    }
    ~CRunThread() override
    {
        if (!m_released) return;
        try {
            m_released();
        } catch (...) {
        }
    }

    DWORD Run() override
    {
        SetCurrentThreadName(GetName());
        DoWork();
        return 0;
    }
    bool DoWork() override
    {
        CAsyncRunner::RunThread(m_runner, m_op, m_deleteWhenFinished, m_state);
        return false;
    }

private:
    CAsyncRunner* const m_runner;
    IAsyncOp* const m_op;
    const bool m_deleteWhenFinished;
    const std::shared_ptr<RunState> m_state;
    const std::function<void()> m_released;
};

CAsyncRunner::CAsyncRunner(bool deleteWhenFinished, CBackgroundThreadManagerImpl* manager)
    : m_state(std::make_shared<RunState>()), m_deleteWhenFinished(deleteWhenFinished), m_manager(manager)
{
}

CAsyncRunner::~CAsyncRunner()
{
    {
        // A runner that deletes itself gets here after its run.
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [this] { return !m_state->running; });
    }
    m_listeners.clear();
}

void CAsyncRunner::AttachListener(IAsyncRunnerListener* listener)
{
    m_listeners.emplace_back(listener);
}

void CAsyncRunner::Start(IAsyncOp* op)
{
    CTraceScope trace(u"CAsyncRunner::Start");
    LogGlobal(qxlog::Info(), u"Starting script execution");
    if (op == nullptr) ThrowSanityFailureA(QX_HERE, "Null pOp argument passed to CScriptBackgroundRunner::StartRunScripts");
    // A runner that deletes itself may be gone as soon as its thread runs: from
    // there on only these locals are used.
    const std::shared_ptr<RunState> state = m_state;
    {
        std::lock_guard lock(state->mutex);
        if (state->running) ThrowSanityFailureA(QX_HERE, "Thread already started.");
        state->running = true;
        state->started = false;
        state->startResult = S_OK;
    }
    const auto thread =
        std::make_shared<CRunThread>(this, op, m_deleteWhenFinished, state, m_threadReleased, m_manager);
    try {
        thread->Start();
    } catch (...) {
        // No thread was made: nothing runs, and the runner may start again.
        if (thread->GetThreadId() == 0) {
            std::lock_guard lock(state->mutex);
            state->running = false;
            state->changed.notify_all();
        }
        throw;
    }
    HRESULT result = S_OK;
    {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->started; });
        result = state->startResult;
    }
    if (FAILED(result)) ThrowHResult(QX_HERE, result, u"The script thread could not enter its COM apartment.");
}

void CAsyncRunner::WaitForFinish()
{
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [this] { return !m_state->running; });
}

void CAsyncRunner::NotifyListeners() noexcept
{
    for (const auto& listener : m_listeners) {
        try {
            listener->OnAsyncRunnerComplete();
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"A listener of the script runner failed.");
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"A listener of the script runner failed.");
        }
    }
}

void CAsyncRunner::RunThread(CAsyncRunner* runner, IAsyncOp* op, bool deleteWhenFinished,
                             const std::shared_ptr<RunState>& state) noexcept
{
    CTraceScope trace(u"CAsyncRunner::RunThread");
    const HRESULT entered = plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(entered)) {
        LogHResult(QX_HERE, entered, u"CoInitializeEx failed.");
        // Start raises this; the runner stays with its caller and is not touched again.
        std::lock_guard lock(state->mutex);
        state->startResult = entered;
        state->started = true;
        state->running = false;
        state->changed.notify_all();
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        state->started = true;
        state->changed.notify_all();
    }
    try {
        op->Run();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The script operation failed.");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"The script operation failed.");
    }
    // The listeners report the end to whoever waits for it (the service waits for
    // each session's report), so they run whatever Run did.
    runner->NotifyListeners();
    {
        std::lock_guard lock(state->mutex);
        state->running = false;
        state->changed.notify_all();
    }
    // A runner that does not delete itself may be gone from here on.
    if (deleteWhenFinished) delete runner;
    plat::CoUninitialize();
}
