// The dispatcher side of the manager stand-in: the foreground host of one service.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/AwaitableCounter.h"
#include "platform/base/Text.h"
#include "platform/power/PowerActions.h"
#include "platform/power/PowerStatusFile.h"
#include "platform/scm/Scm.h"
#include "platform/scm/ServiceChannel.h"
#include "platform/scm/StopSignals.h"
#include "platform/window/SessionNotification.h"

namespace plat {

namespace {

using scmdetail::ControlReply;
using scmdetail::ControlRequest;
using scmdetail::RequestKind;

constexpr std::uintptr_t kStatusHandleValue = 0x5C40;

std::atomic<int> g_inProcessOverride{-1}; // -1: the environment decides

// For tests that must know a stop signal was handled before they look.
AwaitableCounter& TheStopSignalCount()
{
    static AwaitableCounter* count = new AwaitableCounter; // outlives every dispatcher
    return *count;
}

void CountStopSignal() { TheStopSignalCount().Increment(); }

bool InProcessDispatcher()
{
    int forced = g_inProcessOverride.load();
    if (forced >= 0) return forced != 0;
    const char* value = std::getenv("KESTROVA_SCM_INPROCESS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The service this process hosts; one at a time.
struct Host {
    std::mutex mutex;
    bool active = false;
    std::u16string name;
    std::thread::id dispatcherThread;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    SERVICE_STATUS status;
    std::map<std::uintptr_t, GUID> notifications;
    std::uintptr_t nextNotification = 0x7000;
    int statusChangedFd = -1; // written by SetServiceStatus, read by the dispatcher
};

Host& TheHost()
{
    // Never destroyed: a service thread may still report while statics go.
    static Host* host = new Host;
    return *host;
}

bool Fail(DWORD code)
{
    SetLastError(code);
    return false;
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

void Signal(int fd)
{
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Drain(int fd)
{
    std::uint64_t value;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}

// Whether the control may reach the handler now; the refusal code otherwise.
DWORD CheckAcceptance(const SERVICE_STATUS& status, DWORD control)
{
    const DWORD state = status.dwCurrentState;
    const DWORD accepted = status.dwControlsAccepted;
    if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
    if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    DWORD needed = 0;
    switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_ACCEPT_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_ACCEPT_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_SHUTDOWN: needed = SERVICE_ACCEPT_SHUTDOWN; break;
    case SERVICE_CONTROL_PARAMCHANGE: needed = SERVICE_ACCEPT_PARAMCHANGE; break;
    case SERVICE_CONTROL_POWEREVENT: needed = SERVICE_ACCEPT_POWEREVENT; break;
    default: return ERROR_SUCCESS; // user-defined controls always arrive
    }
    return (accepted & needed) != 0 ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
}

// Runs one request on the calling (dispatcher) thread.
ControlReply Deliver(const ControlRequest& request)
{
    Host& host = TheHost();
    LPHANDLER_FUNCTION_EX handler;
    void* context;
    ControlReply reply;
    bool registeredForSetting = false;
    GUID setting{};
    std::vector<BYTE> settingData;
    const bool settingChange =
        request.control == SERVICE_CONTROL_POWEREVENT && request.eventType == PBT_POWERSETTINGCHANGE;
    if (settingChange && !scmdetail::DecodePowerSetting(request.data, setting, settingData)) {
        reply.result = ERROR_INVALID_PARAMETER;
    }
    {
        std::lock_guard lock(host.mutex);
        handler = host.handler;
        context = host.context;
        reply.status = host.status;
        for (const auto& entry : host.notifications) registeredForSetting = registeredForSetting || entry.second == setting;
    }
    if (request.kind == RequestKind::Query || reply.result != ERROR_SUCCESS) return reply;
    if (handler == nullptr) {
        reply.result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        return reply;
    }
    reply.result = CheckAcceptance(reply.status, request.control);
    if (reply.result == ERROR_SUCCESS && settingChange && !registeredForSetting) reply.result = ERROR_INVALID_SERVICE_CONTROL;
    if (reply.result != ERROR_SUCCESS) return reply;

    // The event data lives in 8-byte aligned storage, as the handler expects a struct.
    std::vector<std::uint64_t> storage;
    void* eventData = nullptr;
    if (settingChange) {
        const std::size_t size = offsetof(POWERBROADCAST_SETTING, Data) + std::max<std::size_t>(settingData.size(), 1);
        storage.assign((size + 7) / 8, 0);
        auto* broadcast = new (storage.data()) POWERBROADCAST_SETTING;
        broadcast->PowerSetting = setting;
        broadcast->DataLength = static_cast<DWORD>(settingData.size());
        if (!settingData.empty()) std::memcpy(broadcast->Data, settingData.data(), settingData.size());
        eventData = broadcast;
    }
    // The machine's power status changed: this process sees the shared state from now on.
    if (request.control == SERVICE_CONTROL_POWEREVENT && request.eventType == PBT_APMPOWERSTATUSCHANGE)
        ApplyPowerStatusFile();
    reply.result = handler(request.control, request.eventType, eventData, context);
    std::lock_guard lock(host.mutex);
    reply.status = host.status;
    return reply;
}

void ServeOne(int listenFd)
{
    Fd connection(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.Get() < 0) return;
    // The folder is ours alone; still, answer only our own user.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connection.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid())
        return;
    // A client that connects and says nothing must not hold the dispatcher up.
    timeval timeout{2, 0};
    ::setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(connection.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    BYTE packet[scmdetail::kMaxPacket];
    ssize_t received;
    do {
        received = ::recv(connection.Get(), packet, sizeof packet, MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    ControlRequest request;
    if (received <= 0 || static_cast<std::size_t>(received) > sizeof packet ||
        !scmdetail::DecodeRequest(packet, static_cast<std::size_t>(received), request))
        return;
    const std::vector<BYTE> answer = scmdetail::EncodeReply(Deliver(request));
    while (::send(connection.Get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Holds the manager's lock file while a name's socket is checked and taken.
class ChannelLock {
public:
    explicit ChannelLock(const std::string& folder)
        : m_fd(::open((folder + "/scm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (m_fd.Get() >= 0) {
            while (::flock(m_fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    bool Ok() const { return m_fd.Get() >= 0; }

private:
    Fd m_fd;
};

// Binds the service's socket; ERROR_SERVICE_ALREADY_RUNNING when a live host has it.
DWORD BindChannel(const std::u16string& name, std::string& path, int& listenFd)
{
    std::string folder;
    if (DWORD err = scmdetail::RuntimeFolder(folder)) return err;
    if (DWORD err = scmdetail::ChannelPath(name, path)) return err;
    ChannelLock lock(folder);
    if (!lock.Ok()) return Win32FromErrno(errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        ControlRequest probe;
        probe.kind = RequestKind::Query;
        ControlReply reply;
        DWORD err = scmdetail::SendToPath(path, probe, reply);
        if (err != ERROR_SERVICE_NOT_ACTIVE) return ERROR_SERVICE_ALREADY_RUNNING;
        // Left behind by a host that ended.
        if (::unlink(path.c_str()) != 0) return Win32FromErrno(errno);
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Win32FromErrno(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        DWORD err = Win32FromErrno(errno);
        ::close(fd);
        return err;
    }
    ::chmod(path.c_str(), 0600);
    listenFd = fd;
    return ERROR_SUCCESS;
}

void ReleaseChannel(const std::string& path, int listenFd)
{
    std::string folder = path.substr(0, path.rfind('/'));
    ChannelLock lock(folder);
    struct stat mine {}, there {};
    // Remove the name only while it is still ours.
    if (::fstat(listenFd, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && S_ISSOCK(there.st_mode)) {
        ::unlink(path.c_str());
    }
    ::close(listenFd);
}

} // namespace

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table)
{
    if (DWORD code = scmdetail::TakeInjectedFailure(scmtest::ScmOp::Dispatcher)) return Fail(code);
    if (!InProcessDispatcher()) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr ||
        table[1].lpServiceProc != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::u16string name(table[0].lpServiceName);
    Host& host = TheHost();
    {
        std::lock_guard lock(host.mutex);
        if (host.active) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    DWORD startType = 0;
    if (DWORD err = scmdetail::ReadInstalledStartType(name, startType)) return Fail(err);
    if (startType == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);

    std::string path;
    int rawListenFd = -1;
    if (DWORD err = BindChannel(name, path, rawListenFd)) return Fail(err);
    Fd statusChanged(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Fd mainEnded(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (statusChanged.Get() < 0 || mainEnded.Get() < 0) {
        DWORD err = Win32FromErrno(errno);
        ReleaseChannel(path, rawListenFd);
        return Fail(err);
    }
    Fd signals(scmdetail::OpenStopSignalFd());

    // A process the manager starts sees the machine's shared power state.
    ApplyPowerStatusFile();
    {
        std::lock_guard lock(host.mutex);
        host.active = true;
        host.name = name;
        host.dispatcherThread = std::this_thread::get_id();
        host.handler = nullptr;
        host.context = nullptr;
        host.status = SERVICE_STATUS{};
        host.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        host.status.dwCurrentState = SERVICE_START_PENDING;
        host.notifications.clear();
        host.statusChangedFd = statusChanged.Get();
    }

    std::thread serviceMain([&] {
        std::u16string argument = name;
        char16_t* argv[] = {argument.data(), nullptr};
        table[0].lpServiceProc(1, argv);
        Signal(mainEnded.Get());
    });

    // A stop asked for by a signal while the service cannot take it yet waits for
    // the service to report running.
    bool stopPending = false;
    auto deliverStop = [&] {
        ControlRequest stop;
        stop.control = SERVICE_CONTROL_STOP;
        stop.fromSystem = true;
        const DWORD result = Deliver(stop).result;
        stopPending = result == ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    };
    for (;;) {
        pollfd fds[4] = {{mainEnded.Get(), POLLIN, 0},
                         {rawListenFd, POLLIN, 0},
                         {statusChanged.Get(), POLLIN, 0},
                         {signals.Get(), POLLIN, 0}};
        const nfds_t count = signals.Get() >= 0 ? 4 : 3;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break; // cannot wait any more: fall through to joining the service
        }
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) ServeOne(rawListenFd);
        if (fds[2].revents != 0) {
            Drain(statusChanged.Get());
            if (stopPending) deliverStop();
        }
        if (count == 4 && fds[3].revents != 0 && scmdetail::ReadStopSignal(signals.Get()) != 0) {
            deliverStop();
            CountStopSignal();
        }
    }
    serviceMain.join();

    ReleaseChannel(path, rawListenFd);
    {
        std::lock_guard lock(host.mutex);
        host.active = false;
        host.handler = nullptr;
        host.notifications.clear();
        host.statusChangedFd = -1;
    }
    scmdetail::RecordSimulatedState(name, SERVICE_STOPPED);
    return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::u16string_view name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context)
{
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Host& host = TheHost();
    std::lock_guard lock(host.mutex);
    if (!host.active || ToUpperCopy(name) != ToUpperCopy(host.name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    host.handler = handler;
    host.context = context;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(kStatusHandleValue);
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status)
{
    Host& host = TheHost();
    std::lock_guard lock(host.mutex);
    if (!host.active || reinterpret_cast<std::uintptr_t>(handle) != kStatusHandleValue || host.handler == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_DATA);
    host.status = *status;
    if (host.statusChangedFd >= 0) Signal(host.statusChangedFd);
    return true;
}

HPOWERNOTIFY RegisterPowerSettingNotification(SERVICE_STATUS_HANDLE recipient, const GUID& setting, DWORD flags)
{
    if (flags != DEVICE_NOTIFY_SERVICE_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Host& host = TheHost();
    std::lock_guard lock(host.mutex);
    if (!host.active || reinterpret_cast<std::uintptr_t>(recipient) != kStatusHandleValue) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::uintptr_t id = host.nextNotification;
    host.nextNotification += 4;
    host.notifications.emplace(id, setting);
    return reinterpret_cast<HPOWERNOTIFY>(id);
}

bool UnregisterPowerSettingNotification(HPOWERNOTIFY notification)
{
    Host& host = TheHost();
    std::lock_guard lock(host.mutex);
    if (host.notifications.erase(reinterpret_cast<std::uintptr_t>(notification)) == 0)
        return Fail(ERROR_INVALID_HANDLE);
    return true;
}

namespace {

DWORD Broadcast(const ControlRequest& request)
{
    DWORD answered = 0;
    for (const std::string& path : scmdetail::ChannelPaths()) {
        ControlReply reply;
        // A host in this process, asked from its own dispatcher thread, answers here.
        const std::string name = path.substr(path.rfind('/') + 1 + std::string_view("service.").size());
        if (!scmdetail::TryAnswerLocally(Utf8ToUtf16(name), request, reply) &&
            scmdetail::SendToPath(path, request, reply) != ERROR_SUCCESS)
            continue;
        if (reply.result == ERROR_SUCCESS) ++answered;
    }
    return answered;
}

} // namespace

DWORD BroadcastSystemControl(DWORD control, DWORD eventType, int* windowsPosted)
{
    ControlRequest request;
    request.control = control;
    request.eventType = eventType;
    request.fromSystem = true;
    const DWORD answered = Broadcast(request);
    // The sessions' programs hear of the same event through their windows.
    int posted = 0;
    if (control == SERVICE_CONTROL_POWEREVENT && eventType != PBT_POWERSETTINGCHANGE)
        posted = window::PostToEverySession(window::WM_POWERBROADCAST, eventType, 0);
    if (windowsPosted != nullptr) *windowsPosted = posted;
    return answered;
}

void DeliverSleepNotices(bool deliver)
{
    // The machine that did not sleep wakes by itself, as after a wake timer.
    SetSleepNoticeSender(deliver ? +[](bool) {
        BroadcastSystemControl(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND);
        BroadcastSystemControl(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC);
    }
                                 : nullptr);
}

DWORD BroadcastPowerSettingChange(const GUID& setting, std::span<const BYTE> data)
{
    if (data.size() > scmdetail::kMaxRequestData - 20) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ControlRequest request;
    request.control = SERVICE_CONTROL_POWEREVENT;
    request.eventType = PBT_POWERSETTINGCHANGE;
    request.fromSystem = true;
    request.data = scmdetail::EncodePowerSetting(setting, data);
    return Broadcast(request);
}

namespace scmdetail {

bool TryAnswerLocally(std::u16string_view name, const ControlRequest& request, ControlReply& reply)
{
    Host& host = TheHost();
    {
        std::lock_guard lock(host.mutex);
        if (!host.active || ToUpperCopy(name) != ToUpperCopy(host.name)) return false;
        if (request.kind == RequestKind::Query) {
            reply = ControlReply{};
            reply.status = host.status;
            reply.hostProcessId = static_cast<DWORD>(::getpid());
            return true;
        }
        if (host.dispatcherThread != std::this_thread::get_id()) return false;
    }
    reply = Deliver(request);
    reply.hostProcessId = static_cast<DWORD>(::getpid());
    return true;
}

} // namespace scmdetail

namespace scmtest {

void SetInProcessDispatcher(std::optional<bool> enabled)
{
    g_inProcessOverride.store(enabled ? (*enabled ? 1 : 0) : -1);
}

std::uint64_t StopSignalsTaken() { return TheStopSignalCount().Value(); }

bool AwaitStopSignalsTaken(std::uint64_t count, std::chrono::milliseconds timeout)
{
    return TheStopSignalCount().AwaitAtLeast(count, timeout);
}

} // namespace scmtest

} // namespace plat
