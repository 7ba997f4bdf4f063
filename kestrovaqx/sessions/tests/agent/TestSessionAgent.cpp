// The tests' stand-in for KestrovaSession, started by the real launcher (through
// a script that names what to do, as the launcher passes no arguments).
//   report <file>: writes who and where it runs, then ends.
//   register <folder>: registers with the service as its session's agent and
//     serves a fake IKestrovaQXSession (and IStateChangeQuery) until told to
//     quit; as the agent does, it registers again each time the service sets
//     its session's event (a request pending when it is told to quit is served
//     first). What it does is read from <folder>/agent-<session id>.conf, lines
//     "<key> <value>"; the name and whether it registers as notifier at its
//     start, the rest again at each call, so a test may change what a running
//     agent does:
//       name <text>        its name in the events (default: the session id)
//       answer <n>         registers as state-change notifier (twice) and answers n
//       notifiers <n>      registers n more objects of its own as notifiers at its
//                          start ("notifiers-added <accepted> <last result>")
//       query hang|exit|logoff
//                          the query waits until the service gives up the call
//                          (then says "query-cancelled"), or ends the process
//                          (after telling the service that its user logs off,
//                          as the agent does when its session ends)
//       state complete|veto|hang|exit|refuse
//                          OnStateChange: a script thread reports completion
//                          (after vetoing), nothing, the process ends, or E_FAIL
//       foreign <id>       before its own completion, the script thread reports
//                          one for session <id>, which is not its own ("foreign <hr>")
//     and, read at its start:
//       mutex hold         holds the session's agent mutex from its start, as the
//                          agent does; when another holds it, says "mutex-taken"
//                          and ends with 5
//       wait service       when the service cannot be reached, says "waiting" and
//                          waits for its session's event, then tries again
//       login 1            after its first registration, the login notice
//                          ("login <hr>")
//       status 1           then the notification-area program's first call,
//                          GetSessionDocStatus of its session ("status <hr>")
//       deadline <seconds> the deadline of its own calls to the service (the
//                          remoting layer's default otherwise)
//     It writes "<name> <event>" lines into the FIFO <folder>/events; a query's
//     is "<name> query <target state> <max delay hours> <message>".
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "platform/base/Text.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/identity/ProcessTable.h"
#include "platform/sync/Sync.h"

extern char** environ;

namespace {

int Report(const std::string& path)
{
    // What it inherited, before it opens anything itself.
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* d = ::readdir(dir)) {
            if (d->d_name[0] == '.') continue;
            const int fd = std::stoi(d->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(dir);
    }
    std::ofstream out(path + ".part");
    out << "uid " << ::getuid() << " " << ::geteuid() << "\n";
    out << "gid " << ::getgid() << " " << ::getegid() << "\n";
    std::vector<gid_t> groups(::getgroups(0, nullptr));
    ::getgroups(static_cast<int>(groups.size()), groups.data());
    std::sort(groups.begin(), groups.end());
    out << "groups";
    for (gid_t g : groups) out << " " << g;
    out << "\n";
    out << "leader " << (::getsid(0) == ::getpid() ? 1 : 0) << "\n";
    out << "nice " << ::getpriority(PRIO_PROCESS, 0) << "\n";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::sort(env.begin(), env.end());
    for (const auto& e : env) out << "env " << e << "\n";
    std::sort(fds.begin(), fds.end());
    out << "fds";
    for (int fd : fds) out << " " << fd;
    out << "\n";
    const auto self = plat::sec::ProcProcessTable().Find(static_cast<DWORD>(::getpid()));
    out << "session " << (self ? static_cast<long long>(self->sessionId) : -1LL) << "\n";
    out.close();
    // Whole or not at all, for the test that waits for it.
    return std::rename((path + ".part").c_str(), path.c_str()) == 0 ? 0 : 1;
}

// One line per event, whole (a FIFO write under PIPE_BUF is never interleaved).
class Events {
public:
    Events(const std::string& path, std::string name) : m_fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), m_name(std::move(name)) {}
    ~Events()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    void Say(const std::string& event) const
    {
        const std::string line = m_name + " " + event + "\n";
        [[maybe_unused]] const auto written = ::write(m_fd, line.data(), line.size());
    }

private:
    int m_fd;
    std::string m_name;
};

using ConfLines = std::map<std::string, std::string>;

ConfLines ReadConf(const std::string& path)
{
    ConfLines conf;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key, value;
        if (fields >> key >> value) conf[key] = value;
    }
    return conf;
}

class CTestAgent final : public CUnknownImpl<IKestrovaQXSession, IStateChangeQuery> {
public:
    CTestAgent(std::string confPath, const Events& events, DWORD sessionId)
        : m_confPath(std::move(confPath)), m_events(events), m_sessionId(sessionId)
    {
    }
    void SetNotify(ISessionNotify* notify) { m_notify = notify; }

    HRESULT NoOpA() override { return S_OK; }
    HRESULT NoOpB() override { return S_OK; }
    HRESULT FreeBuffer(void*) override { return E_INVALIDARG; }
    HRESULT NotImplementedA() override { return E_NOTIMPL; }
    HRESULT Ping() override { return S_OK; }
    HRESULT Quit() override
    {
        m_events.Say("quit");
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_changed.notify_all();
        }
        plat::sync::SetEvent(m_quitEvent.get());
        return S_OK;
    }
    HRESULT SetSessionNotify(IUnknown*) override { return S_OK; }
    HRESULT OnConfigurationChanged(IUnknown*) override { return S_OK; }
    HRESULT OnStateChange(IUnknown* instance) override
    {
        const std::string mode = Conf("state", "complete");
        m_events.Say("state-change");
        if (mode == "refuse") return E_FAIL;
        if (mode == "exit") ::_exit(0);
        if (mode == "hang") return S_OK;
        CComPtr<IStateChangeInstance> change;
        if (instance == nullptr || FAILED(instance->QueryInterface(IStateChangeInstance::kIID, change.ReceiveVoid())))
            return E_INVALIDARG;
        // The scripts run on a thread of their own, as the agent's do.
        const std::string foreign = Conf("foreign", "");
        std::lock_guard lock(m_mutex);
        m_scripts.emplace_back([this, change, veto = mode == "veto", foreign] {
            if (veto) m_events.Say("put-vetoed " + std::to_string(change->put_Vetoed(VARIANT_TRUE)));
            if (!foreign.empty()) {
                const auto other = static_cast<DWORD>(std::stoul(foreign));
                m_events.Say("foreign " + std::to_string(m_notify->OnStateChangeComplete(other)));
            }
            m_events.Say("complete " + std::to_string(m_notify->OnStateChangeComplete(m_sessionId)));
        });
        return S_OK;
    }
    HRESULT GetLastDocumentSaveTime(std::int32_t* found, FILETIME* time) override
    {
        if (found == nullptr || time == nullptr) return E_POINTER;
        *found = 0;
        *time = 0;
        return S_OK;
    }
    HRESULT GetSavedDocuments(IUnknown**) override { return E_NOTIMPL; }
    HRESULT NotImplementedB(IUnknown*, void**) override { return E_NOTIMPL; }
    HRESULT RestoreSavedDocument(IUnknown*) override { return E_NOTIMPL; }
    HRESULT NotImplementedC(void*) override { return E_NOTIMPL; }
    HRESULT SetShowTBNI(std::int32_t) override { return S_OK; }
    HRESULT SetUsername(const BSTR&) override { return S_OK; }
    HRESULT RequestSessionWakeSetting(std::int16_t, std::int16_t, std::int16_t, std::int16_t, std::int16_t,
                                      std::unique_ptr<SAFEARRAY>*) override
    {
        return E_FAIL;
    }
    HRESULT GetDocStorePath(BSTR* path) override
    {
        if (path == nullptr) return E_POINTER;
        *path = BSTR(u"/docs");
        return S_OK;
    }

    HRESULT QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer) override
    {
        // The message last: a test tells its own query's calls from those of an
        // earlier one that this agent takes only after they were cancelled.
        std::string message = plat::Utf16ToUtf8(query.GetMessage());
        std::replace_if(message.begin(), message.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        m_events.Say("query " + std::to_string(query.TargetState) + " " + std::to_string(query.MaxDelayHours) + " " +
                     message);
        const std::string mode = Conf("query", "answer");
        if (mode == "exit") ::_exit(0);
        if (mode == "logoff") {
            m_notify->OnUserLogout(BSTR(u""), BSTR(u""));
            ::_exit(0);
        }
        if (mode == "hang") {
            plat::RemoteCallContext context;
            if (FAILED(plat::CoGetCallContext(&context))) return E_UNEXPECTED;
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, context.stop, [this] { return m_quit; });
            if (context.stop.stop_requested()) m_events.Say("query-cancelled");
            return E_ABORT;
        }
        *answer = std::stoi(Conf("answer", "0"));
        return S_OK;
    }

    // Until Quit, or a while longer than any test, so a lost agent goes by itself;
    // each time the service sets the session's event (when there is one), the
    // agent registers again.
    template <class Registration>
    void AwaitQuit(plat::sync::HANDLE sessionEvent, Registration registerAgain)
    {
        constexpr DWORD kLongerThanAnyTest = 10 * 60 * 1000;
        // The session's event first: a request made before the quit is served.
        const plat::sync::HANDLE handles[] = {sessionEvent, m_quitEvent.get()};
        const DWORD count = sessionEvent != nullptr ? 2 : 1;
        const plat::sync::HANDLE* first = sessionEvent != nullptr ? handles : handles + 1;
        while (plat::sync::WaitForMultipleObjects(count, first, kLongerThanAnyTest) == plat::sync::WAIT_OBJECT_0 &&
               count == 2) {
            registerAgain();
        }
    }
    void JoinScripts()
    {
        std::vector<std::jthread> scripts;
        {
            std::lock_guard lock(m_mutex);
            scripts.swap(m_scripts);
        }
    }

private:
    std::string Conf(const std::string& key, const std::string& otherwise) const
    {
        const ConfLines conf = ReadConf(m_confPath);
        auto it = conf.find(key);
        return it == conf.end() ? otherwise : it->second;
    }

    const std::string m_confPath;
    const Events& m_events;
    const DWORD m_sessionId;
    CComPtr<ISessionNotify> m_notify;
    plat::sync::UniqueHandle m_quitEvent{plat::sync::CreateEvent(true, false)};
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_quit = false;
    std::vector<std::jthread> m_scripts;
};

// A notifier object of the agent besides its own: answers proceed.
class CExtraNotifier final : public CUnknownImpl<IStateChangeQuery> {
public:
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY, std::int32_t* answer) override
    {
        *answer = 0;
        return S_OK;
    }
};

int Register(const std::string& folder)
{
    const auto self = plat::sec::ProcProcessTable().Find(static_cast<DWORD>(::getpid()));
    if (!self) return 3;
    const DWORD sessionId = self->sessionId;
    const std::string confPath = folder + "/agent-" + std::to_string(sessionId) + ".conf";
    const ConfLines conf = ReadConf(confPath);
    const Events events(folder + "/events", conf.contains("name") ? conf.at("name") : std::to_string(sessionId));

    std::optional<plat::CCallDeadline> deadline;
    if (conf.contains("deadline")) deadline.emplace(std::chrono::seconds(std::stoi(conf.at("deadline"))));
    const std::string id = std::to_string(sessionId);
    plat::sync::UniqueHandle mutex;
    if (conf.contains("mutex")) {
        mutex.reset(plat::sync::CreateMutex(plat::Utf8ToUtf16("Session\\" + id + "\\KestrovaSession")));
        if (!mutex) {
            events.Say("mutex-taken " + std::to_string(plat::GetLastError()));
            return 5;
        }
    }
    // Held before the first registration, as the agent holds it: a request the
    // service makes from then on is heard.
    plat::sync::UniqueHandle sessionEvent(
        plat::sync::OpenEventToWait(plat::Utf8ToUtf16("Session\\" + id + "\\QX_0C25F4B5_3506_494c_BAC5_F5C5452C7C05_" + id)));
    RegisterServiceInterfaces();
    RegisterKestrovaQXSessionInterface();
    RegisterStateChangeInterfaces();
    plat::remote::CRemotingRuntime runtime;
    CComPtr<ISessionNotify> notify;
    for (;;) {
        const HRESULT hr = runtime.CreateInstance(CLSID_KestrovaQXService, ISessionNotify::kIID, notify.ReceiveVoid());
        if (SUCCEEDED(hr)) break;
        if (!conf.contains("wait") || !sessionEvent) {
            events.Say("no-service " + std::to_string(hr));
            return 4;
        }
        events.Say("waiting");
        constexpr DWORD kLongerThanAnyTest = 10 * 60 * 1000;
        if (plat::sync::WaitForSingleObject(sessionEvent.get(), kLongerThanAnyTest) != plat::sync::WAIT_OBJECT_0) return 4;
    }
    auto agent = MakeComObject<CTestAgent>(confPath, events, sessionId);
    agent->SetNotify(notify.Get());
    auto registration = [&] {
        const HRESULT hr = notify->SetQXSession(static_cast<IKestrovaQXSession*>(agent.Get()), sessionId,
                                                static_cast<DWORD>(::getpid()), u"", u"");
        events.Say(hr == S_OK ? "registered " + std::to_string(::getpid())
                              : "refused " + std::to_string(hr) + " " + std::to_string(::getpid()));
    };
    registration();
    if (conf.contains("login")) events.Say("login " + std::to_string(notify->OnUserLogin(BSTR(u""), BSTR(u""))));
    if (conf.contains("status")) {
        CComPtr<IClientStatus> status;
        HRESULT hr = runtime.CreateInstance(CLSID_KestrovaQXService, IClientStatus::kIID, status.ReceiveVoid());
        if (SUCCEEDED(hr)) {
            std::int32_t found = 0, time = 0;
            BSTR path;
            hr = status->GetSessionDocStatus(sessionId, &found, &time, &path);
        }
        events.Say("status " + std::to_string(hr));
    }
    if (conf.contains("answer")) {
        // Twice: the service keeps one entry however often an agent asks.
        IUnknown* notifier = static_cast<IKestrovaQXSession*>(agent.Get());
        const HRESULT first = notify->AddStateChangeNotifier(notifier);
        const HRESULT second = notify->AddStateChangeNotifier(notifier);
        events.Say("notifier " + std::to_string(first) + " " + std::to_string(second));
    }
    std::vector<CComPtr<CExtraNotifier>> extra;
    if (conf.contains("notifiers")) {
        int accepted = 0;
        HRESULT last = S_OK;
        for (int i = 0; i < std::stoi(conf.at("notifiers")); ++i) {
            extra.push_back(MakeComObject<CExtraNotifier>());
            last = notify->AddStateChangeNotifier(extra.back().Get());
            if (last == S_OK) ++accepted;
        }
        events.Say("notifiers-added " + std::to_string(accepted) + " " + std::to_string(last));
    }
    agent->AwaitQuit(sessionEvent.get(), registration);
    agent->JoinScripts();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "report") return Report(args[1]);
    if (args.size() == 2 && args[0] == "register") return Register(args[1]);
    return 2;
}
