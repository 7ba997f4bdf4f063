#include "platform/com/remote/RemotingRuntime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/base/Text.h"
#include "platform/com/Guid.h"
#include "platform/com/remote/Core.h"
#include "platform/files/UniqueFd.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::remote {

namespace {

std::atomic<CRemotingRuntime*> g_default{nullptr};

constexpr const char* kComFolder = "com";

// The AppID of a class, from HKCR\CLSID\{clsid}\AppID, in its canonical text
// form (it names a socket, so nothing but a GUID is taken).
bool ReadAppId(REFCLSID clsid, std::string& appId)
{
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CLASSES_ROOT, u"CLSID\\" + GuidToString(clsid), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    std::vector<BYTE> data;
    const LONG rc = RegQueryValueBytes(key, u"AppID", &type, &data);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    GUID guid{};
    if (FAILED(CLSIDFromString(text, &guid))) return false;
    appId = Utf16ToUtf8(GuidToString(guid));
    return true;
}

// Connects to com/{AppID}. The folder must be as the trusted-file check wants a
// folder (owned by root or by us, writable by its owner only), the socket a socket
// whose owner is the server's peer uid.
HRESULT ConnectToServer(const std::string& appId, int& connected)
{
    connected = -1;
    const std::string folder = StatePath(kComFolder);
    files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) {
        if (errno == ENOENT) return HRESULT_RPC_S_SERVER_UNAVAILABLE;
        RemotingLog(RemotingLogLevel::Warning, "The folder " + folder + " cannot be used: " + std::strerror(errno));
        return E_ACCESSDENIED;
    }
    struct stat st {};
    if (::fstat(dir.Get(), &st) != 0) return E_ACCESSDENIED;
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        RemotingLog(RemotingLogLevel::Warning, "Refused the server folder " + folder + ": owned by uid " +
                                                   std::to_string(st.st_uid) + " or writable by others");
        return E_ACCESSDENIED;
    }
    struct stat sock {};
    if (::fstatat(dir.Get(), appId.c_str(), &sock, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? HRESULT_RPC_S_SERVER_UNAVAILABLE : E_ACCESSDENIED;
    }
    if (!S_ISSOCK(sock.st_mode)) {
        RemotingLog(RemotingLogLevel::Warning, "Refused " + folder + "/" + appId + ": not a socket");
        return E_ACCESSDENIED;
    }
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return E_OUTOFMEMORY;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(dir.Get()) + "/" + appId;
    if (path.size() >= sizeof address.sun_path) return E_INVALIDARG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) return HRESULT_RPC_S_SERVER_UNAVAILABLE;
        if (errno == EACCES) return E_ACCESSDENIED;
        return HRESULT_RPC_S_SERVER_UNAVAILABLE;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return E_ACCESSDENIED;
    if (cred.uid != sock.st_uid) {
        RemotingLog(RemotingLogLevel::Warning, "Refused the server of " + appId + ": it runs as uid " +
                                                   std::to_string(cred.uid) + ", its socket belongs to uid " +
                                                   std::to_string(sock.st_uid));
        return E_ACCESSDENIED;
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK);
    connected = fd.Release();
    return S_OK;
}

// Binds com/{AppID}: the folder is ours (0755, made when missing), the socket 0666
// since a client needs write permission to connect.
HRESULT BindServerSocket(const std::string& appId, int& listening)
{
    listening = -1;
    const std::string folder = StatePath(kComFolder);
    if (const DWORD rc = EnsureStateFolder(kComFolder); rc != ERROR_SUCCESS) {
        RemotingLog(RemotingLogLevel::Error, "Cannot serve in " + folder + ": error " + std::to_string(rc));
        return E_ACCESSDENIED;
    }
    files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) return E_ACCESSDENIED;
    struct stat st {};
    if (::fstat(dir.Get(), &st) != 0 || st.st_uid != ::geteuid()) {
        RemotingLog(RemotingLogLevel::Error, "Cannot serve in " + folder + ": it belongs to uid " + std::to_string(st.st_uid));
        return E_ACCESSDENIED;
    }
    struct stat old {};
    if (::fstatat(dir.Get(), appId.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(old.st_mode)) return E_ACCESSDENIED;
        ::unlinkat(dir.Get(), appId.c_str(), 0);
    }
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0) return E_OUTOFMEMORY;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(dir.Get()) + "/" + appId;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::fchmodat(dir.Get(), appId.c_str(), 0666, 0) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
        RemotingLog(RemotingLogLevel::Error, "Cannot listen on " + folder + "/" + appId + ": " + std::strerror(errno));
        return HResultFromLastError();
    }
    listening = fd.Release();
    return S_OK;
}

void UnlinkServerSocket(const std::string& appId)
{
    files::UniqueFd dir(::open(StatePath(kComFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.Get() >= 0 && ::fstatat(dir.Get(), appId.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlinkat(dir.Get(), appId.c_str(), 0);
    }
}

HRESULT DefaultActivator(REFCLSID clsid, REFIID iid, void** object)
{
    CRemotingRuntime* runtime = g_default.load();
    if (runtime == nullptr) return REGDB_E_CLASSNOTREG;
    return runtime->CreateInstance(clsid, iid, object);
}

} // namespace

CRemotingRuntime::CRemotingRuntime(IClock* clock, RemotingLimits limits)
    : m_core(std::make_shared<Core>(clock != nullptr ? *clock : plat::Clock(), limits))
{
    m_core->Start();
}

CRemotingRuntime::~CRemotingRuntime()
{
    CRemotingRuntime* self = this;
    if (g_default.compare_exchange_strong(self, nullptr)) SetRemoteActivator(nullptr);
    std::vector<Core::ServedClass> served;
    {
        std::lock_guard lock(m_core->classMutex);
        served.swap(m_core->classes);
    }
    for (auto& c : served) {
        CoRevokeClass(c.inprocCookie);
        UnlinkServerSocket(c.appId);
    }
    m_core->Stop();
    served.clear();
}

void CRemotingRuntime::MakeDefault()
{
    g_default.store(this);
    SetRemoteActivator(&DefaultActivator);
}

CRemotingRuntime* CRemotingRuntime::Default() noexcept
{
    return g_default.load();
}

HRESULT CRemotingRuntime::CreateInstance(REFCLSID clsid, REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    std::string appId;
    if (!ReadAppId(clsid, appId)) return REGDB_E_CLASSNOTREG;
    // A shared connection whose server went away may not be known dead yet: the
    // activation then goes once more over a fresh connection.
    for (int attempt = 0;; ++attempt) {
        const HRESULT hr = Activate(appId, clsid, iid, object, attempt == 0);
        if (hr != RPC_E_DISCONNECTED || attempt > 0) return hr;
    }
}

HRESULT CRemotingRuntime::Activate(const std::string& appId, REFCLSID clsid, REFIID iid, void** object, bool mayReuse)
{
    std::shared_ptr<ConnShared> conn;
    {
        std::lock_guard lock(m_core->clientMutex);
        auto it = m_core->clients.find(appId);
        if (it != m_core->clients.end() && !it->second->dead.load()) {
            if (mayReuse) {
                conn = it->second;
            } else {
                m_core->clients.erase(it);
            }
        }
    }
    if (!conn) {
        int fd = -1;
        if (const HRESULT hr = ConnectToServer(appId, fd); FAILED(hr)) return hr;
        conn = m_core->AddConnection(fd, false, appId);
        if (!conn) return RPC_E_DISCONNECTED;
        std::lock_guard lock(m_core->clientMutex);
        auto [it, added] = m_core->clients.emplace(appId, conn);
        if (!added) {
            if (it->second->dead.load()) {
                it->second = conn;
            } else {
                conn = it->second; // another thread connected first; ours closes unused
            }
        }
    }
    auto result = std::make_shared<InRef>();
    Core* core = m_core.get();
    const HRESULT hr = m_core->Invoke(conn, 0, [core, clsid, iid, result](CallSite& site) -> kj::Promise<HRESULT> {
        auto request = site.Cap<wire::Activator>().activateRequest();
        request.setClsid(GuidBytes(clsid));
        request.setIid(GuidBytes(iid));
        LoopConn* lc = &site.Conn();
        return request.send().then([core, lc, result, handOver = site.Answer()](
                                       capnp::Response<wire::Activator::ActivateResults>&& response) {
            const HRESULT answer = response.getHr();
            if (FAILED(answer)) return kj::Promise<HRESULT>(answer);
            return ReadObjRef(*core, *lc, response.getRef()).then([result, answer, handOver](InRef ref) {
                handOver.Give(answer, [&] { *result = std::move(ref); });
                return answer;
            });
        });
    });
    if (FAILED(hr)) return hr;
    if (!result->proxy && !result->local) return E_NOINTERFACE;
    return result->As(iid, object);
}

HRESULT CRemotingRuntime::RegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsctx, DWORD flags, DWORD* cookie)
{
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    if (factory == nullptr) return E_INVALIDARG;
    if ((clsctx & CLSCTX_LOCAL_SERVER) == 0) return E_INVALIDARG;
    CComPtr<IClassFactory> classFactory;
    if (const HRESULT hr = factory->QueryInterface(IClassFactory::kIID, classFactory.ReceiveVoid()); FAILED(hr)) return hr;
    std::string appId;
    if (!ReadAppId(clsid, appId)) {
        RemotingLog(RemotingLogLevel::Error,
                    "Cannot serve " + Utf16ToUtf8(GuidToString(clsid)) + ": HKCR names no AppID for it");
        return REGDB_E_CLASSNOTREG;
    }
    DWORD inproc = 0;
    if (const HRESULT hr = CoRegisterClass(clsid, u"", classFactory.Get(), &inproc); FAILED(hr)) return hr;
    const bool suspended = (flags & REGCLS_SUSPENDED) != 0;
    {
        std::lock_guard lock(m_core->classMutex);
        Core::ServedClass served;
        served.cookie = m_core->nextCookie++;
        served.clsid = clsid;
        served.appId = appId;
        served.factory = classFactory;
        served.suspended = suspended;
        served.inprocCookie = inproc;
        *cookie = served.cookie;
        m_core->classes.push_back(std::move(served));
    }
    if (!suspended) return ResumeClassObjects();
    return S_OK;
}

HRESULT CRemotingRuntime::ResumeClassObjects()
{
    std::vector<std::string> appIds;
    {
        std::lock_guard lock(m_core->classMutex);
        for (auto& c : m_core->classes) {
            c.suspended = false;
            if (std::find(appIds.begin(), appIds.end(), c.appId) == appIds.end()) appIds.push_back(c.appId);
        }
    }
    std::vector<std::string> serving;
    HRESULT hr = S_OK;
    {
        std::lock_guard lock(m_listenMutex);
        for (const std::string& appId : appIds) {
            if (std::find(m_listening.begin(), m_listening.end(), appId) != m_listening.end()) continue;
            int fd = -1;
            hr = BindServerSocket(appId, fd);
            if (SUCCEEDED(hr)) hr = m_core->StartListening(appId, fd);
            if (FAILED(hr)) break;
            m_listening.push_back(appId);
            serving.push_back(appId);
        }
    }
    // The sink is the program's logger: never called under our lock.
    for (const std::string& appId : serving) RemotingLog(RemotingLogLevel::Info, "Serving " + appId);
    return hr;
}

HRESULT CRemotingRuntime::SuspendClassObjects()
{
    std::lock_guard lock(m_core->classMutex);
    for (auto& c : m_core->classes) c.suspended = true;
    return S_OK;
}

HRESULT CRemotingRuntime::RevokeClassObject(DWORD cookie)
{
    Core::ServedClass revoked;
    bool appIdLeft = false;
    {
        std::lock_guard lock(m_core->classMutex);
        auto it = std::find_if(m_core->classes.begin(), m_core->classes.end(),
                               [&](const Core::ServedClass& c) { return c.cookie == cookie; });
        if (it == m_core->classes.end()) return CO_E_OBJNOTREG;
        revoked = std::move(*it);
        m_core->classes.erase(it);
        for (const auto& c : m_core->classes) appIdLeft = appIdLeft || c.appId == revoked.appId;
    }
    CoRevokeClass(revoked.inprocCookie);
    if (!appIdLeft) {
        std::lock_guard lock(m_listenMutex);
        auto it = std::find(m_listening.begin(), m_listening.end(), revoked.appId);
        if (it != m_listening.end()) {
            m_listening.erase(it);
            m_core->StopListening(revoked.appId);
            UnlinkServerSocket(revoked.appId);
        }
    }
    return S_OK;
}

void CRemotingRuntime::SetSessions(std::size_t sessions, std::vector<uid_t> uids)
{
    m_core->SetSessions(sessions, std::move(uids));
}

void CRemotingRuntime::ServeConnectedSocket(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    m_core->ServeSocket(fd);
}

std::size_t CRemotingRuntime::ConnectionCount() const
{
    return m_core->ConnectionCount();
}

bool CRemotingRuntime::AwaitNoConnections(std::chrono::milliseconds timeout) const
{
    return m_core->AwaitNoConnections(timeout);
}

} // namespace plat::remote

namespace plat {

namespace {
remote::CRemotingRuntime* DefaultRuntime()
{
    return remote::CRemotingRuntime::Default();
}
} // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsctx, DWORD flags, DWORD* cookie)
{
    if (auto* runtime = DefaultRuntime()) return runtime->RegisterClassObject(clsid, factory, clsctx, flags, cookie);
    if (cookie) *cookie = 0;
    return CO_E_NOTINITIALIZED;
}

HRESULT CoResumeClassObjects()
{
    if (auto* runtime = DefaultRuntime()) return runtime->ResumeClassObjects();
    return CO_E_NOTINITIALIZED;
}

HRESULT CoSuspendClassObjects()
{
    if (auto* runtime = DefaultRuntime()) return runtime->SuspendClassObjects();
    return CO_E_NOTINITIALIZED;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    if (auto* runtime = DefaultRuntime()) return runtime->RevokeClassObject(cookie);
    return CO_E_NOTINITIALIZED;
}

} // namespace plat
