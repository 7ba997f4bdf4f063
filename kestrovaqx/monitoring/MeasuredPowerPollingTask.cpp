#include "kestrovaqx/monitoring/MeasuredPowerPollingTask.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/ErrorReporting.h"
#include "common/PollingTaskThread.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "platform/base/WinError.h"
#include "platform/files/TrustedFile.h"

CMeasuredPowerPollingTask::CMeasuredPowerPollingTask(std::u16string extensionPath, IEventSink& events,
                                                     CPollingTaskThread& pollingThread)
    : m_extensionPath(std::move(extensionPath)), m_events(events), m_pollingThread(pollingThread)
{
}

CMeasuredPowerPollingTask& CMeasuredPowerPollingTask::GetInstance(
    IEventSink& events, const std::function<std::u16string()>& readExtensionPath)
{
    // Never destroyed: the polling thread may run the task until the process ends.
    static CMeasuredPowerPollingTask* const instance = [&] {
        CTraceScope trace(u"CMeasuredPowerPollingTask::GetInstance");
        auto* task = new CMeasuredPowerPollingTask(readExtensionPath(), events, *CPollingTaskThread::GetInstance());
        std::int32_t status = -1;
        try {
            status = task->Start();
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e);
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr);
        }
        if (status < 0) Log(qxlog::Warn(), u"Unable to start measured power extension.");
        return task;
    }();
    return *instance;
}

std::u16string CMeasuredPowerPollingTask::GetName()
{
    return u"FennrowExtension Task";
}

std::int32_t CMeasuredPowerPollingTask::Start()
{
    CTraceScope trace(u"CMeasuredPowerPollingTask::Start");
    m_events.SaveEvent(EventGridUnknown, CauseMeasuredPower, CTimeStamp());
    if (m_extensionPath.empty()) return 0;

    std::int32_t status = LoadExtension();
    if (status < 0) {
        LogHResult(QX_HERE, status, u"Unable to load local power detection extension {0:%s}", m_extensionPath);
        return status;
    }
    m_pollingThread.AddPollingTask(this);
    return 0;
}

void CMeasuredPowerPollingTask::Stop()
{
    CTraceScope trace(u"CMeasuredPowerPollingTask::Stop");
    Log(qxlog::Info(), u"Performing cleanup for the extension manager.");
    m_events.SaveEvent(EventGridUnknown, CauseMeasuredPower, CTimeStamp());
    // Waits for a running pass to end, so the task is not polled after this.
    m_pollingThread.RemovePollingTask(this);
}

std::int32_t CMeasuredPowerPollingTask::LoadExtension()
{
    CTraceScope trace(u"CMeasuredPowerPollingTask::LoadExtension");
    const std::string path = ToUtf8(m_extensionPath);
    auto refuse = [&](const std::u16string& why) {
        Log(qxlog::Error(), u"The measured power extension {0:%s} is not loaded: {1:%s}.", m_extensionPath, why);
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    };
    auto failedLoad = [&](DWORD error, const std::u16string& detail) {
        Log(qxlog::Info(), u"Failed to load info extension {0:%s}", m_extensionPath);
        if (!detail.empty()) Log(qxlog::Info(), u"{0:%s}", detail);
        return HRESULT_FROM_WIN32(error);
    };

    if (path.empty() || path[0] != '/') return refuse(u"the path is not absolute");
    // Loaded by its path afterwards: the check of its folder keeps anyone else from
    // putting another library in its place.
    const plat::files::TrustedFile file = plat::files::TrustedFile::Open(path);
    if (file.Fault() == plat::files::TrustFault::Missing || file.Fault() == plat::files::TrustFault::FolderMissing)
        return failedLoad(ERROR_FILE_NOT_FOUND, {});
    if (!file.Trusted()) return refuse(file.Reason());

    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* detail = ::dlerror();
        struct stat st {};
        return failedLoad(::lstat(path.c_str(), &st) != 0 ? ERROR_FILE_NOT_FOUND : ERROR_BAD_EXE_FORMAT,
                          detail ? FromUtf8(detail) : std::u16string());
    }

    ::dlerror();
    void* symbol = ::dlsym(module, "PollOnFennrow");
    if (!symbol) {
        // The system gives no error code for a missing export; the load fails all
        // the same, so the task is never registered without an entry point.
        LogOSError(QX_HERE, ERROR_PROC_NOT_FOUND, u"Failed to find extension entry point for {0:%s}.",
                   m_extensionPath);
        ::dlclose(module);
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    m_entryPoint = reinterpret_cast<MeasuredPowerEntryPoint>(symbol);
    m_module = module;
    return 0;
}

void CMeasuredPowerPollingTask::DoPolling()
{
    CTraceScope trace(u"CMeasuredPowerPollingTask::DoPolling");
    if (!m_entryPoint) return;
    std::int32_t state = 0;
    if (m_entryPoint(&state) < 0) return;
    if (state == m_lastGridState) return;

    std::int32_t eventType = state == 1 ? EventGridOn : state == 2 ? EventGridOff : EventGridUnknown;
    m_events.SaveEvent(eventType, CauseMeasuredPower, CTimeStamp());
    m_lastGridState = state;
}
