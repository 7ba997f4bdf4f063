#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/Cancel.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/files/UniqueFd.h"
#include "platform/window/Hooks.h"
#include "platform/window/MessageFrame.h"
#include "platform/window/Messages.h"
#include "platform/window/PostRound.h"
#include "platform/window/QueueTestHooks.h"

namespace plat::window {

namespace {

using detail::DecodeFrame;
using detail::DecodeResult;
using detail::EncodeFrame;
using detail::Frame;
using detail::FrameKind;
using detail::Payload;

constexpr DWORD kDefaultHungTimeoutMs = 5000;
std::atomic<DWORD> g_hungTimeoutMs{kDefaultHungTimeoutMs};
// Connections a pump keeps at once; more wait in the listen backlog.
constexpr std::size_t kMaxConnections = 64;
// How long a post waits for a pump to take its connection. Windows never lets a
// post wait on its receiver; here the connection waits while the pump's listen
// backlog is full (a stopped pump, or one its own user floods), and whoever posts
// (root's power events among them) must not wait on that without bound.
constexpr std::uint64_t kPostConnectMs = 1000;
constexpr std::uint64_t kNoDeadline = UINT64_MAX;
std::atomic<testhooks::ConnectWaitObserver> g_connectWaitObserver{nullptr};
// Whether this thread's sends go input-synchronously, and whether it answers one now.
thread_local bool t_sendsInputSynchronous = false;
thread_local bool t_inInputSynchronousSend = false;
// This thread's round of posts (PostRound.h), the outermost.
thread_local detail::PostRound* t_round = nullptr;
// The deadline of the call whose default procedure this thread runs on its
// record's behalf: what that procedure sends in turn (a click's WM_COMMAND to
// the parent) waits no longer than the call itself may.
thread_local std::uint64_t t_callDeadline = kNoDeadline;

class CallDeadline {
public:
    explicit CallDeadline(std::uint64_t deadline) : m_previous(t_callDeadline)
    {
        t_callDeadline = std::min(deadline, m_previous);
    }
    ~CallDeadline() { t_callDeadline = m_previous; }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

private:
    std::uint64_t m_previous;
};

std::uint64_t NowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::string Folder(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The folder of this process's desktop, where the pumps' sockets and busy files are.
std::string DesktopFolder() { return Folder(WindowListFilePath()); }

std::string BusyPath(DWORD pid, const std::string& folder) { return folder + "/queue-" + std::to_string(pid) + ".busy"; }

std::string SocketPath(DWORD pid, const std::string& folder) { return folder + "/queue-" + std::to_string(pid) + ".sock"; }

bool FillAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

// Milliseconds to the deadline for poll(): -1 without one, 0 once it passed.
int WaitUntil(std::uint64_t deadline)
{
    if (deadline == kNoDeadline) return -1;
    const std::uint64_t now = NowMs();
    return now >= deadline ? 0 : static_cast<int>(std::min<std::uint64_t>(deadline - now, 0x7FFFFFFF));
}

bool SetBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// A sender's write to a pump's connection, by the call's deadline; false with the
// last error set.
bool WriteBy(int fd, const std::string& bytes, std::uint64_t deadline)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        const int wait = WaitUntil(deadline);
        pollfd p{fd, POLLOUT, 0};
        if (wait == 0 || (::poll(&p, 1, wait) == 0 && WaitUntil(deadline) == 0)) {
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
    }
    return true;
}

// The pump's own writes (answers, refusals) to its non-blocking connections: a
// sender that does not read its answer loses it.
bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Payload PayloadOf(UINT message)
{
    switch (message) {
    case WM_SETTEXT:
    case CB_ADDSTRING:
    case CB_FINDSTRING:
    case CB_SELECTSTRING:
    case LB_ADDSTRING:
    case LB_FINDSTRING:
    case LB_SELECTSTRING: return Payload::TextIn;
    case WM_GETTEXT: return Payload::TextOut;
    case LVM_SETITEMSTATE: return Payload::ItemState;
    case LVM_GETITEMTEXTW: return Payload::ItemTextOut;
    default: return Payload::None;
    }
}

// The frame for a message, its pointers turned into typed values.
Frame Marshal(FrameKind kind, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Frame f;
    f.kind = kind;
    f.payload = PayloadOf(message);
    f.window = static_cast<std::uint32_t>(window);
    f.message = message;
    f.wParam = wParam;
    f.lParam = static_cast<std::uint64_t>(lParam);
    switch (f.payload) {
    case Payload::TextIn:
        f.lParam = 0;
        if (lParam != 0) f.text = CutToUnits(reinterpret_cast<const char16_t*>(lParam), detail::kMaxFrameText);
        break;
    case Payload::TextOut:
        f.lParam = 0;
        f.wParam = std::min<WPARAM>(wParam, detail::kMaxFrameText);
        break;
    case Payload::ItemState: {
        const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        f.lParam = item == nullptr ? 0 : (static_cast<std::uint64_t>(item->stateMask) << 32) | item->state;
        break;
    }
    case Payload::ItemTextOut: {
        const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        f.lParam = item == nullptr || item->cchTextMax <= 0
                       ? 0
                       : std::min<std::uint64_t>(static_cast<std::uint64_t>(item->cchTextMax), detail::kMaxFrameText);
        break;
    }
    case Payload::None: break;
    }
    return f;
}

// Copies a reply's text where the sender's pointer said.
void Unmarshal(const Frame& reply, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_GETTEXT && lParam != 0 && wParam > 0) {
        const std::u16string_view cut = CutToUnits(reply.text, wParam - 1);
        auto* buffer = reinterpret_cast<char16_t*>(lParam);
        std::copy(cut.begin(), cut.end(), buffer);
        buffer[cut.size()] = u'\0';
    } else if (message == LVM_GETITEMTEXTW && lParam != 0) {
        auto* item = reinterpret_cast<LVITEMW*>(lParam);
        if (item->pszText != nullptr && item->cchTextMax > 0) {
            const std::u16string_view cut = CutToUnits(reply.text, static_cast<std::size_t>(item->cchTextMax) - 1);
            std::copy(cut.begin(), cut.end(), item->pszText);
            item->pszText[cut.size()] = u'\0';
        }
    }
}

// The procedure of a window of this process, whose record is `w`.
LRESULT CallProcedure(const WindowRecord& w, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (WNDPROC proc = WindowProcedureOf(w.handle, w.className)) return proc(w.handle, message, wParam, lParam);
    return DefWindowProcW(w.handle, message, wParam, lParam);
}

LRESULT CallProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return 0;
    return CallProcedure(w, message, wParam, lParam);
}

// Runs a sent frame's message in this process and makes the reply; `record` is
// the window's, when this process serves it.
Frame Serve(const Frame& f, const WindowRecord* record)
{
    const bool ownWindow = record != nullptr;
    Frame reply;
    reply.kind = FrameKind::Reply;
    reply.window = f.window;
    reply.message = f.message;
    const HWND window = f.window;
    const auto call = [&](WPARAM wp, LPARAM lp) {
        SetLastError(0);
        const LRESULT r =
            ownWindow ? CallProcedure(*record, f.message, wp, lp) : DefWindowProcW(window, f.message, wp, lp);
        reply.lParam = static_cast<std::uint64_t>(r);
        reply.wParam = GetLastError();
    };
    switch (f.payload) {
    case Payload::TextIn: {
        const std::u16string text = f.text;
        call(static_cast<WPARAM>(f.wParam), reinterpret_cast<LPARAM>(text.c_str()));
        break;
    }
    case Payload::TextOut: {
        const std::size_t room = std::min<std::uint64_t>(f.wParam, detail::kMaxFrameText);
        std::u16string buffer(room + 1, u'\0');
        call(room, room == 0 ? 0 : reinterpret_cast<LPARAM>(buffer.data()));
        buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
        reply.text = buffer;
        break;
    }
    case Payload::ItemState: {
        LVITEMW item;
        item.mask = LVIF_STATE;
        item.state = static_cast<UINT>(f.lParam & 0xFFFFFFFF);
        item.stateMask = static_cast<UINT>(f.lParam >> 32);
        call(static_cast<WPARAM>(f.wParam), reinterpret_cast<LPARAM>(&item));
        break;
    }
    case Payload::ItemTextOut: {
        const std::size_t room = std::min<std::uint64_t>(f.lParam, detail::kMaxFrameText);
        std::u16string buffer(room + 1, u'\0');
        LVITEMW item;
        item.mask = LVIF_TEXT;
        item.pszText = buffer.data();
        item.cchTextMax = static_cast<int>(room);
        call(static_cast<WPARAM>(f.wParam), reinterpret_cast<LPARAM>(&item));
        buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
        reply.text = buffer;
        break;
    }
    case Payload::None: call(static_cast<WPARAM>(f.wParam), static_cast<LPARAM>(f.lParam)); break;
    }
    return reply;
}

// This process's message queue: local posts, and once it pumps, its socket.
class Queue {
public:
    Queue() : m_signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_ready(::epoll_create1(EPOLL_CLOEXEC))
    {
        WatchReady(m_signal.Get());
    }
    ~Queue() { Close(); }

    void Post(const MSG& msg)
    {
        {
            std::lock_guard lock(m_mutex);
            m_posted.push_back(msg);
        }
        Signal();
    }

    void Quit(int code)
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_quitCode = code;
        }
        Signal();
    }

    // One message for the caller; false when none came within `wait` (-1: for ever).
    bool Take(MSG* msg, bool remove, int wait);

    // Whether this queue listens on the process's socket (it has pumped).
    bool Listening() const { return m_listening.load(); }

    // Waits until `fd` can be read (1), the calling thread's cancel descriptor
    // is readable (2), the time-out passes (0, `wait` -1: for ever) or the poll
    // fails (-1). Meanwhile the thread that pumps this queue
    // serves what other processes send to this process's windows, as a thread
    // waiting in SendMessage does on Windows; their posts wait in the queue.
    // Any other thread only waits, and never keeps the pump from its queue.
    int WaitReadable(int fd, int wait);

    // The hooks of the desktop this queue listens on; null before it pumps.
    std::shared_ptr<detail::HookChain> Hooks()
    {
        std::lock_guard lock(m_mutex);
        return m_hooks;
    }

    // One descriptor for an event loop of another kind: readable while a Take
    // would find something to do. Starts listening, as the first pump does.
    int ReadyDescriptor()
    {
        std::lock_guard pump(m_pumpMutex);
        Listen();
        return m_ready.Get();
    }

    // A loop of another kind asleep on ReadyDescriptor() waits for input, as
    // Take does; once it wakes, it is away from the queue from then on.
    void ForeignLoopWaits(bool waiting)
    {
        if (m_pumpThread.load() != std::this_thread::get_id()) return;
        std::lock_guard pump(m_pumpMutex);
        SetBusy(waiting ? 0 : std::max<std::uint64_t>(NowMs(), 1));
    }

    void Close()
    {
        std::lock_guard lock(m_pumpMutex);
        m_connections.clear();
        if (m_listen.Get() >= 0) {
            ::unlink(m_socketPath.c_str());
            ::unlink(m_busyPath.c_str());
        }
        m_listen.Reset();
        m_listening = false;
        if (m_busy != nullptr) ::munmap(m_busy, sizeof(std::uint64_t));
        m_busy = nullptr;
        std::lock_guard posted(m_mutex);
        m_hooks.reset();
    }

private:
    struct Connection {
        files::UniqueFd fd;
        std::string input;
        // Serving a message it sent: a loop inside that procedure leaves it be.
        bool busy = false;
        bool dropped = false;
    };
    using Connections = std::vector<std::shared_ptr<Connection>>;

    // The descriptors of one wait: `first` those given, then the listening
    // socket and the connections not being served (in `polled`).
    void Watch(std::vector<pollfd>* fds, Connections* polled);
    // Reads what the wait found, serves it and takes new connections.
    void ServeRound(const std::vector<pollfd>& fds, std::size_t first, const Connections& polled);

    // The ready descriptor's set holds what a wait of the pump would watch: the
    // signal, the listener and the connections neither served nor gone.
    void WatchReady(int fd)
    {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (m_ready.Get() >= 0 && fd >= 0) ::epoll_ctl(m_ready.Get(), EPOLL_CTL_ADD, fd, &e);
    }
    void UnwatchReady(int fd)
    {
        if (m_ready.Get() >= 0 && fd >= 0) ::epoll_ctl(m_ready.Get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    // A connection whose sender left (or that broke) is closed where it is found:
    // left open, it would keep the ready descriptor readable with nothing to
    // take, and an event loop over it would spin.
    void Drop(Connection& c)
    {
        if (c.dropped) return;
        c.dropped = true;
        UnwatchReady(c.fd.Get());
        c.fd.Reset();
        // A round that serves it keeps its own reference.
        std::erase_if(m_connections, [&c](const std::shared_ptr<Connection>& k) { return k.get() == &c; });
    }

    void Signal()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_signal.Get(), &one, sizeof one);
    }

    // Starts listening at the first pump; a failure leaves the queue local.
    void Listen();
    void SetBusy(std::uint64_t since)
    {
        if (m_busy != nullptr) __atomic_store_n(m_busy, since, __ATOMIC_RELAXED);
    }
    void Accept();
    // False when the connection is to be dropped.
    bool ReadFrom(Connection& c);

    std::mutex m_mutex; // m_posted, m_quit, m_hooks
    std::deque<MSG> m_posted;
    std::shared_ptr<detail::HookChain> m_hooks;
    bool m_quit = false;
    int m_quitCode = 0;
    files::UniqueFd m_signal;
    files::UniqueFd m_ready; // epoll over the signal, the listener and the connections

    // The pump's own state. A window procedure that the pump calls may pump
    // again (a modal loop), on the same thread.
    std::recursive_mutex m_pumpMutex;
    files::UniqueFd m_listen;
    std::string m_socketPath;
    std::string m_busyPath;
    std::uint64_t* m_busy = nullptr;
    Connections m_connections;
    std::atomic<bool> m_listening{false};
    std::atomic<std::thread::id> m_pumpThread{};
};

void Queue::Listen()
{
    if (m_listen.Get() >= 0) return;
    const DWORD pid = static_cast<DWORD>(::getpid());
    const std::string path = QueueSocketPath(pid);
    sockaddr_un address{};
    if (!FillAddress(path, &address)) return;
    // A socket left by an earlier process of this id; nothing else is removed.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return;
        ::unlink(path.c_str());
    }
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0) return;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (::listen(fd.Get(), 64) != 0) {
        ::unlink(path.c_str());
        return;
    }
    m_busyPath = BusyPath(pid, Folder(path));
    files::CheckedFile busy = files::CheckedFile::OpenForWrite(m_busyPath, O_CREAT | O_TRUNC, 0644, 4096);
    if (busy && ::ftruncate(busy.Descriptor(), sizeof(std::uint64_t)) == 0) {
        void* map = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, busy.Descriptor(), 0);
        if (map != MAP_FAILED) m_busy = static_cast<std::uint64_t*>(map);
    }
    m_socketPath = path;
    m_listen = std::move(fd);
    m_listening = true;
    auto hooks = std::make_shared<detail::HookChain>(Folder(path));
    std::lock_guard guard(m_mutex);
    m_hooks = std::move(hooks);
    WatchReady(m_listen.Get());
}

void Queue::Accept()
{
    for (;;) {
        files::UniqueFd fd(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.Get() < 0) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        const bool known = ::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
        // Only this desktop's user and root drive its windows.
        if (!known || (peer.uid != 0 && peer.uid != ::geteuid())) {
            Frame refusal;
            refusal.kind = FrameKind::Reply;
            refusal.lParam = 0;
            refusal.wParam = ERROR_ACCESS_DENIED;
            WriteAll(fd.Get(), EncodeFrame(refusal));
            continue;
        }
        // Those whose senders left are gone already (a backlog a stopped pump
        // finds when it goes on is mostly such), so only live ones count here.
        if (m_connections.size() >= kMaxConnections) continue;
        auto c = std::make_shared<Connection>();
        WatchReady(fd.Get());
        c->fd = std::move(fd);
        m_connections.push_back(c);
        // A sender writes its message right after it connects: taking it now
        // saves a second wake-up for it.
        if (!ReadFrom(*c)) Drop(*c);
    }
}

bool Queue::ReadFrom(Connection& c)
{
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(c.fd.Get(), chunk, sizeof chunk, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c.input.append(chunk, static_cast<std::size_t>(n));
        for (;;) {
            Frame f;
            std::size_t used = 0;
            const DecodeResult r = DecodeFrame(c.input, &f, &used);
            if (r == DecodeResult::Malformed) return false;
            if (r == DecodeResult::Incomplete) break;
            c.input.erase(0, used);
            WindowRecord w;
            const bool known = detail::FindRecord(f.window, &w);
            const bool own = known && w.processId == static_cast<DWORD>(::getpid());
            if (f.kind == FrameKind::Post) {
                // A posted pointer would mean nothing here: posts carry numbers only.
                if (known && f.payload == Payload::None) {
                    std::lock_guard lock(m_mutex);
                    m_posted.push_back({f.window, f.message, static_cast<WPARAM>(f.wParam),
                                        static_cast<LPARAM>(f.lParam), static_cast<DWORD>(NowMs())});
                }
            } else if (f.kind == FrameKind::Send) {
                // A procedure that does not come back leaves the queue untaken: hung.
                SetBusy(std::max<std::uint64_t>(NowMs(), 1));
                c.busy = true;
                // Out of the ready set while served: a sender that gives up
                // meanwhile must not wake a modal loop of the procedure.
                UnwatchReady(c.fd.Get());
                // A procedure may pump again and serve a plain send inside this one.
                const bool outer = std::exchange(t_inInputSynchronousSend, f.inputSynchronous);
                Frame reply = known ? Serve(f, own ? &w : nullptr) : Frame{FrameKind::Reply, Payload::None, f.window, f.message,
                                                            ERROR_INVALID_WINDOW_HANDLE, 0, {}};
                t_inInputSynchronousSend = outer;
                c.busy = false;
                WatchReady(c.fd.Get());
                SetBusy(0);
                if (!WriteAll(c.fd.Get(), EncodeFrame(reply))) return false;
            } else {
                return false;
            }
        }
    }
}

void Queue::Watch(std::vector<pollfd>* fds, Connections* polled)
{
    if (m_listen.Get() >= 0) fds->push_back({m_listen.Get(), POLLIN, 0});
    for (const auto& c : m_connections) {
        if (c->busy || c->dropped) continue;
        fds->push_back({c->fd.Get(), POLLIN, 0});
        polled->push_back(c);
    }
}

void Queue::ServeRound(const std::vector<pollfd>& fds, std::size_t first, const Connections& polled)
{
    const bool listening = m_listen.Get() >= 0;
    const std::size_t from = first + (listening ? 1 : 0);
    // A procedure served here may pump again and drop a connection of this
    // round (its descriptor's number may be taken again meanwhile): the round
    // keeps its own references and passes over those dropped.
    for (std::size_t i = 0; i < polled.size() && from + i < fds.size(); ++i) {
        if (fds[from + i].revents != 0 && !polled[i]->dropped && !ReadFrom(*polled[i])) Drop(*polled[i]);
    }
    if (listening && (fds[first].revents & POLLIN)) Accept();
}

bool Queue::Take(MSG* msg, bool remove, int wait)
{
    std::lock_guard pump(m_pumpMutex);
    m_pumpThread = std::this_thread::get_id();
    Listen();
    SetBusy(0);
    const std::uint64_t deadline = wait < 0 ? 0 : NowMs() + static_cast<std::uint64_t>(wait);
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_posted.empty()) {
                *msg = m_posted.front();
                if (remove) m_posted.pop_front();
                SetBusy(std::max<std::uint64_t>(NowMs(), 1));
                return true;
            }
            if (m_quit) {
                *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(m_quitCode), 0, static_cast<DWORD>(NowMs())};
                if (remove) m_quit = false;
                SetBusy(std::max<std::uint64_t>(NowMs(), 1));
                return true;
            }
        }
        std::vector<pollfd> fds;
        fds.push_back({m_signal.Get(), POLLIN, 0});
        Connections polled;
        Watch(&fds, &polled);
        int timeout = -1;
        if (wait >= 0) {
            const std::uint64_t now = NowMs();
            timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            if (wait >= 0 && NowMs() >= deadline) {
                SetBusy(std::max<std::uint64_t>(NowMs(), 1));
                return false;
            }
            continue;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(m_signal.Get(), &count, sizeof count);
        }
        ServeRound(fds, 1, polled);
    }
}

int Queue::WaitReadable(int fd, int wait)
{
    // The caller's cancel (a stopped script) ends the wait too.
    const int cancel = plat::CurrentCancelDescriptor();
    std::unique_lock pump(m_pumpMutex, std::defer_lock);
    if (m_pumpThread.load() != std::this_thread::get_id() || !pump.try_lock() || m_listen.Get() < 0) {
        // Another thread pumps (it serves them), or nothing can reach this process.
        pollfd p[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
        const int ready = ::poll(p, 2, wait);
        if (ready < 0) return errno == EINTR ? 0 : -1;
        if (ready == 0) return 0;
        return p[1].revents != 0 ? 2 : 1;
    }
    const std::uint64_t deadline = wait < 0 ? 0 : NowMs() + static_cast<std::uint64_t>(wait);
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({fd, POLLIN, 0});
        fds.push_back({cancel, POLLIN, 0});
        Connections polled;
        Watch(&fds, &polled);
        int timeout = -1;
        if (wait >= 0) {
            const std::uint64_t now = NowMs();
            timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) return errno == EINTR ? 0 : -1;
        if (ready == 0) return 0;
        if (fds[1].revents != 0) return 2;
        if (fds[0].revents != 0) return 1;
        ServeRound(fds, 2, polled);
    }
}

Queue& TheQueue()
{
    static Queue queue;
    return queue;
}

// The tick since which the process's pump has been away from its queue; 0
// when it waits there (or never pumped).
std::uint64_t AwaySince(DWORD pid, const std::string& folder)
{
    // The pumps' busy files stay open here while they are the files at their
    // paths, so a send with SMTO_ABORTIFHUNG opens none. Read, never mapped: the
    // owner may shorten its file.
    struct Open {
        std::string path;
        dev_t dev;
        ino_t ino;
        files::UniqueFd fd;
    };
    static std::mutex mutex;
    static std::vector<Open> open;
    constexpr std::size_t kMaxOpen = 16;
    const std::string path = BusyPath(pid, folder);
    struct stat st{};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    std::lock_guard lock(mutex);
    auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.path == path; });
    if (it != open.end() && (it->dev != st.st_dev || it->ino != st.st_ino)) {
        open.erase(it);
        it = open.end();
    }
    if (it == open.end()) {
        files::CheckedFile busy = files::CheckedFile::OpenForRead(path, 4096);
        struct stat opened{};
        if (!busy || ::fstat(busy.Descriptor(), &opened) != 0) return 0;
        if (open.size() >= kMaxOpen) open.erase(open.begin());
        open.push_back({path, opened.st_dev, opened.st_ino, files::UniqueFd(busy.Release())});
        it = open.end() - 1;
    }
    std::uint64_t value = 0;
    if (::pread(it->fd.Get(), &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return 0;
    return value;
}

bool IsHung(DWORD pid, const std::string& folder)
{
    const std::uint64_t since = AwaySince(pid, folder);
    return since != 0 && NowMs() >= since + g_hungTimeoutMs.load();
}

enum class Route { Own, Other, Default };

enum class Connect { Connected, NoPump, Denied, NoMemory, TimedOut };

// Connects to a pump's queue by `deadline` (kNoDeadline: however long it takes);
// the connection is non-blocking. A Unix socket has no connect that completes
// later: while the pump's listen backlog is full a non-blocking connect fails at
// once, so the wait for room is a blocking connect bounded by the time-out the
// kernel gives it (SO_SNDTIMEO), woken as soon as the pump accepts.
Connect ConnectQueue(DWORD pid, const std::string& folder, std::uint64_t deadline, files::UniqueFd* connection)
{
    sockaddr_un address{};
    if (!FillAddress(SocketPath(pid, folder), &address)) return Connect::NoPump;
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0) return Connect::NoMemory;
    bool blocking = false;
    while (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EPERM) return Connect::Denied;
        if (errno != EAGAIN) return Connect::NoPump;
        if (!blocking)
            if (const testhooks::ConnectWaitObserver observer = g_connectWaitObserver.load())
                observer(pid, NowMs(), deadline);
        const int wait = WaitUntil(deadline);
        if (wait == 0) return Connect::TimedOut;
        if (!blocking && !SetBlocking(fd.Get(), true)) return Connect::NoMemory;
        blocking = true;
        if (wait > 0) {
            const timeval limit{wait / 1000, (wait % 1000) * 1000};
            if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return Connect::NoMemory;
        }
    }
    if (blocking && !SetBlocking(fd.Get(), false)) return Connect::NoMemory;
    *connection = std::move(fd);
    return Connect::Connected;
}

// Where a window's messages go. `connection` is set for Other, unless `error`
// is: a hung pump (when `abortIfHung`) is not connected to at all, and one that
// does not take the connection by `deadline` is ERROR_TIMEOUT.
Route RouteOf(const WindowRecord& w, const std::string& folder, std::uint64_t deadline, bool abortIfHung,
              files::UniqueFd* connection, DWORD* error)
{
    if (w.served && w.processId == static_cast<DWORD>(::getpid())) return Route::Own;
    if (!w.served || !detail::ProcessStillRuns(w.processId, w.processStart)) return Route::Default;
    if (abortIfHung && IsHung(w.processId, folder)) {
        *error = ERROR_TIMEOUT;
        return Route::Other;
    }
    files::UniqueFd fd;
    switch (ConnectQueue(w.processId, folder, deadline, &fd)) {
    case Connect::Connected: break;
    case Connect::NoMemory: *error = ERROR_NOT_ENOUGH_MEMORY; return Route::Other;
    case Connect::Denied: *error = ERROR_ACCESS_DENIED; return Route::Other;
    case Connect::TimedOut: *error = ERROR_TIMEOUT; return Route::Other;
    // Never pumped, or its pump went: its record answers.
    case Connect::NoPump: return Route::Default;
    }
    // The pump refuses another user's connection; knowing its user here too
    // lets a post fail at once instead of vanishing.
    ucred peer{};
    socklen_t size = sizeof peer;
    const uid_t self = ::geteuid();
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (self != 0 && self != peer.uid)) {
        *error = ERROR_ACCESS_DENIED;
        return Route::Other;
    }
    *connection = std::move(fd);
    return Route::Other;
}

// Waits for a reply frame by the send's deadline; false with the last error set.
bool AwaitReply(int fd, DWORD pid, const std::string& folder, UINT flags, std::uint64_t deadline, Frame* reply)
{
    std::string input;
    const bool forever = deadline == kNoDeadline;
    char chunk[16384];
    for (;;) {
        std::size_t used = 0;
        const DecodeResult r = DecodeFrame(input, reply, &used);
        if (r == DecodeResult::Complete) {
            if (reply->kind != FrameKind::Reply) break;
            return true;
        }
        if (r == DecodeResult::Malformed) break;
        int wait = -1;
        if (!forever) {
            std::uint64_t now = NowMs();
            if (now >= deadline && (flags & SMTO_NOTIMEOUTIFNOTHUNG) && !IsHung(pid, folder)) {
                // Not hung yet: wait until it would count as hung.
                const std::uint64_t since = AwaySince(pid, folder);
                deadline = (since != 0 ? since : now) + g_hungTimeoutMs.load();
            }
            if (now >= deadline) {
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
            wait = static_cast<int>(std::min<std::uint64_t>(deadline - now, 0x7FFFFFFF));
        }
        const int ready = TheQueue().WaitReadable(fd, wait);
        if (ready < 0) break;
        if (ready == 0) continue;
        if (ready == 2) {
            SetLastError(ERROR_CANCELLED);
            return false;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        input.append(chunk, static_cast<std::size_t>(n));
    }
    // The process went away while the message waited.
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

LRESULT Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                std::uintptr_t* result)
{
    if (result != nullptr) *result = 0;
    // The time-out counts from the call: the connect and the write wait within it.
    const std::uint64_t deadline =
        std::min(timeoutMs == 0xFFFFFFFF ? kNoDeadline : NowMs() + timeoutMs, t_callDeadline);
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return 0;
    const std::string folder = DesktopFolder();
    files::UniqueFd connection;
    DWORD error = 0;
    LRESULT answer = 0;
    switch (RouteOf(w, folder, deadline, (flags & SMTO_ABORTIFHUNG) != 0, &connection, &error)) {
    case Route::Own: answer = CallProcedure(window, message, wParam, lParam); break;
    case Route::Default: {
        const CallDeadline within(deadline);
        answer = DefWindowProcW(window, message, wParam, lParam);
        break;
    }
    case Route::Other: {
        if (error != 0) {
            SetLastError(error);
            return 0;
        }
        Frame sent = Marshal(FrameKind::Send, window, message, wParam, lParam);
        sent.inputSynchronous = t_sendsInputSynchronous;
        if (!WriteBy(connection.Get(), EncodeFrame(sent), deadline)) return 0;
        Frame reply;
        if (!AwaitReply(connection.Get(), w.processId, folder, flags, deadline, &reply)) return 0;
        if (reply.window == 0 && reply.wParam == ERROR_ACCESS_DENIED) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        Unmarshal(reply, message, wParam, lParam);
        answer = static_cast<LRESULT>(reply.lParam);
        if (reply.wParam != 0) SetLastError(static_cast<DWORD>(reply.wParam));
        break;
    }
    }
    if (result != nullptr) *result = static_cast<std::uintptr_t>(answer);
    return 1;
}

bool PostOne(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return false;
    detail::PostRound* const round = t_round;
    if (round != nullptr && round->PassedOver(w.processId)) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    const std::uint64_t deadline = round != nullptr ? round->Deadline() : NowMs() + kPostConnectMs;
    const std::string folder = DesktopFolder();
    files::UniqueFd connection;
    DWORD error = 0;
    switch (RouteOf(w, folder, deadline, false, &connection, &error)) {
    case Route::Own: {
        // A hook library has its own copy of these calls: when the process
        // pumps through another copy, the post goes to the queue that copy takes
        // messages from. Never waited for: that pump may be this very thread.
        files::UniqueFd self;
        if (!TheQueue().Listening() && PayloadOf(message) == Payload::None &&
            ConnectQueue(static_cast<DWORD>(::getpid()), folder, NowMs(), &self) == Connect::Connected &&
            WriteBy(self.Get(), EncodeFrame(Marshal(FrameKind::Post, window, message, wParam, lParam)), NowMs()))
            return true;
        TheQueue().Post({window, message, wParam, lParam, static_cast<DWORD>(NowMs())});
        return true;
    }
    case Route::Default:
        // Nothing would take it later: the record answers now, as its default procedure would.
        if (PayloadOf(message) == Payload::None) {
            const CallDeadline within(deadline);
            DefWindowProcW(window, message, wParam, lParam);
        }
        return true;
    case Route::Other:
        if (error == ERROR_TIMEOUT && round != nullptr) round->PassOver(w.processId);
        if (error != 0) {
            SetLastError(error);
            return false;
        }
        if (PayloadOf(message) != Payload::None) {
            // Windows refuses to post what needs its pointer marshalled.
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (!WriteBy(connection.Get(), EncodeFrame(Marshal(FrameKind::Post, window, message, wParam, lParam)),
                     deadline))
            return false;
        // A refused peer hears so at once; an accepted one gets no answer to a post.
        {
            pollfd p{connection.Get(), POLLIN, 0};
            Frame reply;
            std::string input(64, '\0');
            if (::poll(&p, 1, 0) == 1) {
                const ssize_t n = ::recv(connection.Get(), input.data(), input.size(), MSG_DONTWAIT);
                std::size_t used = 0;
                if (n > 0 && DecodeFrame(input.substr(0, static_cast<std::size_t>(n)), &reply, &used) ==
                                 DecodeResult::Complete &&
                    reply.wParam == ERROR_ACCESS_DENIED) {
                    SetLastError(ERROR_ACCESS_DENIED);
                    return false;
                }
            }
        }
        return true;
    }
    return false;
}

std::vector<HWND> TopLevelWindows()
{
    std::vector<WindowRecord> windows;
    std::vector<HWND> top;
    if (!detail::ReadWindows(&windows)) return top;
    for (const WindowRecord& w : windows)
        if (w.parent == 0) top.push_back(w.handle);
    return top;
}

// The processes whose windows this process sent to lately, each held by its
// pidfd: while the pidfd says it runs, its start read once still names it, so a
// message costs one poll instead of reading /proc. An ended one is dropped, as
// its id may name a later process.
class RunningProcesses {
public:
    bool StillRuns(DWORD pid, std::uint64_t start)
    {
        if (pid == 0) return false;
        std::lock_guard lock(m_mutex);
        for (auto it = m_known.begin(); it != m_known.end(); ++it) {
            if (it->pid != pid) continue;
            if (!Ended(it->pidfd.Get())) return start == 0 || it->start == start;
            m_known.erase(it);
            break;
        }
        files::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)));
        if (pidfd.Get() < 0) {
            if (errno == ESRCH) return false;
            // No pidfd (too many descriptors): asked the long way.
            if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
            return start == 0 || detail::ProcessStartTicks(pid) == start;
        }
        const std::uint64_t ticks = detail::ProcessStartTicks(pid);
        // Read after the pidfd was opened: unless the process ended meanwhile,
        // the start is the pidfd's process's.
        if (Ended(pidfd.Get())) return false;
        if (ticks != 0) {
            if (m_known.size() >= kMaxKnown) m_known.erase(m_known.begin());
            m_known.push_back({pid, ticks, std::move(pidfd)});
        }
        return start == 0 || ticks == start;
    }

private:
    static bool Ended(int pidfd)
    {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
    }
    struct Known {
        DWORD pid;
        std::uint64_t start;
        files::UniqueFd pidfd;
    };
    static constexpr std::size_t kMaxKnown = 16;
    std::mutex m_mutex;
    std::vector<Known> m_known;
};

} // namespace

namespace detail {

void SetSendsInputSynchronous(bool on) { t_sendsInputSynchronous = on; }

PostRound::PostRound() : m_outer(t_round), m_deadline(NowMs() + kPostConnectMs)
{
    if (m_outer == nullptr) t_round = this;
}

PostRound::~PostRound()
{
    if (m_outer == nullptr) t_round = nullptr;
}

bool PostRound::PassedOver(DWORD processId) const
{
    // A round inside another asks the outer one, which the posts tell.
    const PostRound& round = m_outer != nullptr ? *m_outer : *this;
    return std::find(round.m_passedOver.begin(), round.m_passedOver.end(), processId) != round.m_passedOver.end();
}

bool ProcessStillRuns(DWORD pid, std::uint64_t start)
{
    static RunningProcesses processes;
    return processes.StillRuns(pid, start);
}

} // namespace detail

std::string QueueSocketPath(DWORD processId) { return SocketPath(processId, DesktopFolder()); }

int GetMessageW(MSG* msg, HWND, UINT, UINT)
{
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!TheQueue().Take(msg, true, -1)) return -1;
    if (const auto hooks = TheQueue().Hooks()) hooks->Run(msg, true);
    return msg->message == WM_QUIT ? 0 : 1;
}

bool PeekMessageW(MSG* msg, HWND, UINT, UINT, UINT removeFlags)
{
    if (msg == nullptr) return false;
    const bool remove = (removeFlags & PM_REMOVE) != 0;
    if (!TheQueue().Take(msg, remove, 0)) return false;
    if (const auto hooks = TheQueue().Hooks(); hooks && remove) hooks->Run(msg, true);
    return true;
}

LRESULT DispatchMessageW(const MSG* msg)
{
    if (msg == nullptr || msg->hwnd == 0) return 0;
    return CallProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) { TheQueue().Quit(exitCode); }

int MessageQueueDescriptor() { return TheQueue().ReadyDescriptor(); }

void MessageQueueWaiting(bool waiting) { TheQueue().ForeignLoopWaits(waiting); }

bool InInputSynchronousSend() { return t_inInputSynchronousSend; }

bool PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (window == HWND_BROADCAST) {
        const detail::PostRound round;
        for (HWND top : TopLevelWindows()) PostOne(top, message, wParam, lParam);
        return true;
    }
    return PostOne(window, message, wParam, lParam);
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::uintptr_t result = 0;
    SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, 0xFFFFFFFF, &result);
    return static_cast<LRESULT>(result);
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            std::uintptr_t* result)
{
    if (window == HWND_BROADCAST) {
        for (HWND top : TopLevelWindows()) Deliver(top, message, wParam, lParam, flags, timeoutMs, nullptr);
        if (result != nullptr) *result = 0;
        return 1;
    }
    return Deliver(window, message, wParam, lParam, flags, timeoutMs, result);
}

namespace testhooks {

void SetHungTimeout(DWORD milliseconds) { g_hungTimeoutMs = milliseconds == 0 ? kDefaultHungTimeoutMs : milliseconds; }

void ResetMessageQueue() { TheQueue().Close(); }

void SetConnectWaitObserver(ConnectWaitObserver observer) { g_connectWaitObserver = observer; }

} // namespace testhooks

} // namespace plat::window
