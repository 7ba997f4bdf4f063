#include "platform/window/WindowList.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <charconv>
#include <cstdio>
#include <set>
#include <string_view>
#include <optional>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/window/WindowAttributes.h"
#include "platform/window/WindowCalls.h"

namespace plat::window {

namespace {

constexpr std::string_view kHeader = "KestrovaWindows\t1\n";
constexpr char kOwnTable[] = "windows";
constexpr char kFileName[] = "windows.txt";
// Far above any list a test or the demo writes (a few hundred windows).
constexpr std::uint64_t kMaxFileBytes = 8 * 1024 * 1024;
constexpr HWND kFirstHandle = 0x00010010;
constexpr HWND kLastHandle = 0xFFFFFFFE;

std::string Escape(std::u16string_view text) { return detail::EscapeText(text); }
bool Unescape(std::string_view text, std::u16string* out) { return detail::UnescapeText(text, out); }

template <class T>
bool ParseNumber(std::string_view text, int base, T* value)
{
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

bool IsValidWindow(const WindowRecord& w)
{
    return w.processId != 0 && !w.className.empty() && w.className.size() <= kMaxClassName &&
           w.title.size() <= kMaxTitle;
}

bool ParseLine(std::string_view line, WindowRecord* window)
{
    std::string_view fields[5];
    for (int i = 0; i < 4; ++i) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[4] = line;
    if (fields[4].find('\t') != std::string_view::npos) return false;
    if (fields[0].size() < 3 || fields[0].substr(0, 2) != "0x") return false;
    std::uint32_t handle = 0;
    if (!ParseNumber(fields[0].substr(2), 16, &handle) || handle == 0) return false;
    window->handle = handle;
    if (!ParseNumber(fields[1], 10, &window->processId)) return false;
    if (fields[2] != "0" && fields[2] != "1") return false;
    window->visible = fields[2] == "1";
    return Unescape(fields[3], &window->className) && Unescape(fields[4], &window->title) && IsValidWindow(*window);
}

DWORD WriteWindowList(const std::vector<WindowRecord>& windows, const DesktopState& desktop)
{
    const std::string folder = WindowTableFolder();
    if (DWORD rc = EnsureStateFolder(folder)) return rc;
    std::string text(kHeader);
    char handle[16];
    std::snprintf(handle, sizeof handle, "0x%08x", static_cast<unsigned>(desktop.next));
    text += std::string("next\t") + handle + '\n';
    if (desktop.foreground != 0) {
        std::snprintf(handle, sizeof handle, "0x%08x", static_cast<unsigned>(desktop.foreground));
        text += std::string("foreground\t") + handle + '\n';
    }
    if (desktop.focus != 0) {
        std::snprintf(handle, sizeof handle, "0x%08x", static_cast<unsigned>(desktop.focus));
        text += std::string("focus\t") + handle + '\n';
    }
    if (desktop.pointerX != 0 || desktop.pointerY != 0)
        text += "pointer\t" + std::to_string(desktop.pointerX) + '\t' + std::to_string(desktop.pointerY) + '\n';
    if (desktop.leftButtonDown) {
        std::snprintf(handle, sizeof handle, "0x%08x", static_cast<unsigned>(desktop.pressedOn));
        text += std::string("button\t1\t") + handle + '\n';
    }
    if (desktop.lastInputTick != 0) text += "input\t" + std::to_string(desktop.lastInputTick) + '\n';
    for (const WindowRecord& w : windows) {
        std::snprintf(handle, sizeof handle, "0x%08x", static_cast<unsigned>(w.handle));
        text += handle;
        text += '\t' + std::to_string(w.processId) + '\t' + (w.visible ? "1" : "0") + '\t' + Escape(w.className) +
                '\t' + Escape(w.title) + '\n';
        detail::WriteAttributes(w, &text);
    }
    // What the machine's owner writes into a session's folder, its user may read.
    const bool forSession = folder != kOwnTable;
    return files::WriteAtomically(StatePath(folder + "/" + kFileName), text, forSession && IsStateOwner() ? 0644 : 0600);
}

void CollectMenuHandles(const std::vector<MenuItem>& items, std::set<HWND>* used)
{
    for (const MenuItem& item : items) {
        if (item.submenu != 0) used->insert(item.submenu);
        CollectMenuHandles(item.items, used);
    }
}

// The handles of the windows and menus; false when one is there twice.
bool CollectHandles(const std::vector<WindowRecord>& windows, std::set<HWND>* used)
{
    std::size_t count = 0;
    std::vector<HWND> menus;
    for (const WindowRecord& w : windows) {
        used->insert(w.handle);
        ++count;
        if (w.menu != 0) {
            std::set<HWND> inMenu;
            CollectMenuHandles(w.menuItems, &inMenu);
            menus.push_back(w.menu);
            menus.insert(menus.end(), inMenu.begin(), inMenu.end());
        }
    }
    for (HWND m : menus) used->insert(m);
    return used->size() == count + menus.size();
}

// The next handle to hand out: past every handle in use and never below the
// one the list keeps, so a removed window's handle is not handed out again.
HWND NextHandle(const std::vector<WindowRecord>& windows, HWND kept)
{
    std::set<HWND> used;
    CollectHandles(windows, &used);
    HWND highest = used.empty() ? 0 : *used.rbegin();
    if (kept > highest + 2) return kept;
    if (highest < kFirstHandle) return std::max(kFirstHandle, kept);
    if (highest < kLastHandle) return highest + 2;
    // A list edited by hand up to the top: take the first gap.
    for (HWND h = kFirstHandle; h <= kLastHandle; h += 2) {
        if (used.count(h) == 0) return h;
    }
    return 0;
}

bool ReadDesktopLine(std::string_view line, DesktopState* desktop, HWND* kept)
{
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, tab);
    std::string_view value = line.substr(tab + 1);
    auto handle = [&](HWND* out) {
        std::uint32_t h = 0;
        if (value.size() < 3 || value.substr(0, 2) != "0x" || !ParseNumber(value.substr(2), 16, &h)) return false;
        *out = h;
        return true;
    };
    if (key == "next") return handle(kept);
    if (key == "foreground") return handle(&desktop->foreground);
    if (key == "focus") return handle(&desktop->focus);
    if (key == "button") {
        if (value.substr(0, 2) != "1\t") return false;
        desktop->leftButtonDown = true;
        value.remove_prefix(2);
        return handle(&desktop->pressedOn);
    }
    if (key == "input") return ParseNumber(value, 10, &desktop->lastInputTick);
    if (key == "pointer") {
        const std::size_t sep = value.find('\t');
        return sep != std::string_view::npos && ParseNumber(value.substr(0, sep), 10, &desktop->pointerX) &&
               ParseNumber(value.substr(sep + 1), 10, &desktop->pointerY);
    }
    return false;
}

DWORD ReadTableFile(const std::string& path, detail::WindowTable* table)
{
    table->windows.clear();
    table->desktop = DesktopState{};
    table->desktop.next = kFirstHandle;
    files::CheckedFile file = files::CheckedFile::OpenForRead(path, kMaxFileBytes);
    if (file.Fault() == files::CheckedFault::Missing) return ERROR_SUCCESS;
    if (file.Fault() == files::CheckedFault::TooLarge) return ERROR_INVALID_DATA;
    if (!file) return file.Error();
    std::string text;
    if (DWORD rc = file.ReadAll(text)) return rc == ERROR_FILE_TOO_LARGE ? ERROR_INVALID_DATA : rc;
    return detail::ParseWindowTable(text, &table->windows, &table->desktop);
}

// Hands each event queued on a non-blocking inotify descriptor to `onEvent`,
// until none is left.
template <typename OnEvent>
void DrainInotify(int inotify, OnEvent&& onEvent)
{
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(inotify, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            onEvent(*event);
        }
    }
}

// The tables this process read, kept until they change, so a message does not
// read and parse the whole table (several times, on both sides) each time. A
// change is seen through an inotify watch on the table's folder, drained when
// the table is next wanted, so nothing wakes for it meanwhile: the writer's
// rename (or write in place) has queued its event before it returns, so
// whatever the writer does next (a message saying it made a window) finds the
// copy stale. A file's times are too coarse for this (two changes of one size
// within a clock tick look alike), the event is not. A folder removed or moved
// away ends its watch and its copy. Without a watch (no inotify, no folder yet)
// every read reads the file.
class TableCache {
public:
    ~TableCache()
    {
        if (m_inotify >= 0) ::close(m_inotify);
    }

    DWORD Read(const std::string& path, std::shared_ptr<const detail::WindowTable>* table)
    {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
        std::lock_guard lock(m_mutex);
        Drain();
        Entry* entry = Watch(folder);
        if (entry != nullptr && entry->table && entry->path == path) {
            *table = entry->table;
            return ERROR_SUCCESS;
        }
        auto fresh = std::make_shared<detail::WindowTable>();
        if (DWORD rc = ReadTableFile(path, fresh.get())) {
            if (entry != nullptr) entry->table.reset();
            return rc;
        }
        if (entry != nullptr) {
            entry->path = path;
            entry->table = fresh;
        }
        *table = std::move(fresh);
        return ERROR_SUCCESS;
    }

private:
    struct Entry {
        std::string folder;
        int watch = -1;
        std::string path;
        std::shared_ptr<const detail::WindowTable> table;
    };
    // A process uses one desktop or a few; tests make a fresh root each.
    static constexpr std::size_t kMaxEntries = 8;

    // The folder's entry, watched from now on; null when it cannot be watched.
    Entry* Watch(const std::string& folder)
    {
        for (Entry& e : m_entries)
            if (e.folder == folder) return &e;
        if (m_inotify < 0 && !m_inotifyFailed) {
            m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            m_inotifyFailed = m_inotify < 0;
        }
        if (m_inotify < 0) return nullptr;
        const int watch = ::inotify_add_watch(m_inotify, folder.c_str(),
                                              IN_ONLYDIR | IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                                  IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
        if (watch < 0) return nullptr;
        // Another path to a folder already watched gets the same watch.
        for (Entry& e : m_entries) {
            if (e.watch == watch) {
                e.folder = folder;
                e.table.reset();
                return &e;
            }
        }
        if (m_entries.size() >= kMaxEntries) {
            ::inotify_rm_watch(m_inotify, m_entries.front().watch);
            m_entries.erase(m_entries.begin());
        }
        m_entries.push_back(Entry{folder, watch, {}, nullptr});
        return &m_entries.back();
    }

    // Takes the queued events: a table named in one, or a folder gone or
    // moved, is read afresh; a lost event (overflow) makes every table stale.
    void Drain()
    {
        if (m_inotify < 0) return;
        DrainInotify(m_inotify, [this](const inotify_event& event) {
            if (event.mask & IN_Q_OVERFLOW) {
                for (Entry& e : m_entries) e.table.reset();
                return;
            }
            const bool gone = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
            const bool table = event.len > 0 && std::string_view(event.name) == kFileName;
            if (!gone && !table) return;
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (it->watch != event.wd) continue;
                it->table.reset();
                if (event.mask & IN_IGNORED) m_entries.erase(it);
                break;
            }
        });
    }

    std::mutex m_mutex;
    int m_inotify = -1;
    bool m_inotifyFailed = false;
    std::vector<Entry> m_entries;
};

TableCache& TheTableCache()
{
    static TableCache cache;
    return cache;
}

DWORD ReadTable(std::vector<WindowRecord>* windows, DesktopState* desktop)
{
    if (windows == nullptr || desktop == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const detail::WindowTable> table;
    if (DWORD rc = detail::ReadSharedTable(&table)) {
        windows->clear();
        *desktop = DesktopState{};
        desktop->next = kFirstHandle;
        return rc;
    }
    *windows = table->windows;
    *desktop = table->desktop;
    return ERROR_SUCCESS;
}

} // namespace

DWORD detail::ReadSharedTable(std::shared_ptr<const WindowTable>* table)
{
    return TheTableCache().Read(WindowListFilePath(), table);
}

DWORD detail::ParseWindowTable(std::string_view text, std::vector<WindowRecord>* windows, DesktopState* desktop)
{
    windows->clear();
    *desktop = DesktopState{};
    desktop->next = kFirstHandle;
    if (text.compare(0, kHeader.size(), kHeader) != 0) return ERROR_INVALID_DATA;
    std::string_view rest = std::string_view(text).substr(kHeader.size());
    std::vector<WindowRecord> result;
    std::optional<detail::AttributeReader> attributes;
    HWND kept = 0;
    bool first = true;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return ERROR_INVALID_DATA; // a cut last line
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (first && !line.empty() && line[0] != '0' && line[0] != '\t') {
            if (!ReadDesktopLine(line, desktop, &kept)) return ERROR_INVALID_DATA;
            continue;
        }
        first = false;
        if (!line.empty() && line[0] == '\t') {
            if (!attributes || !attributes->Read(line.substr(1))) return ERROR_INVALID_DATA;
            continue;
        }
        attributes.reset();
        WindowRecord window;
        if (!ParseLine(line, &window)) return ERROR_INVALID_DATA;
        result.push_back(std::move(window));
        attributes.emplace(&result.back());
    }
    // Pointers into `result` are not kept past here.
    attributes.reset();
    std::set<HWND> handles;
    if (!CollectHandles(result, &handles)) return ERROR_INVALID_DATA;
    desktop->next = NextHandle(result, kept);
    *windows = std::move(result);
    return ERROR_SUCCESS;
}

namespace {


// Holds the list's lock file locked while it lives.
class ListLock {
public:
    ListLock()
    {
        const std::string folder = WindowTableFolder();
        if ((m_error = EnsureStateFolder(folder))) return;
        // A session's lock is open to whoever reaches its folder (its user and
        // the machine's owner), since either may have made it first.
        const mode_t mode = folder != kOwnTable ? 0666 : 0600;
        files::CheckedFile file =
            files::CheckedFile::OpenForWrite(StatePath(folder + "/" + kFileName) + ".lock", O_CREAT, mode, 0);
        if (!file) {
            m_error = file.Error();
            return;
        }
        m_fd = file.Release();
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_error = ERROR_LOCK_VIOLATION;
                return;
            }
        }
    }
    ~ListLock()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
    DWORD Error() const { return m_error; }

private:
    int m_fd = -1;
    DWORD m_error = ERROR_SUCCESS;
};

} // namespace

namespace {

// Whether a session's folder is one this process may use
// (sec::HasUsableSessionFolder, a walk down the state root), kept until an inotify
// watch on "sessions" or on the state root reports a change that may alter the
// answer: a folder made, removed, moved, or given another owner or mode. Every
// message asks which desktop its process is on; with the answer kept that costs a
// drain of the watch. The events are drained when an answer is next wanted, so
// nothing wakes for them. Without a watch (no inotify, no root yet) every call
// walks.
class SessionFolderCache {
public:
    ~SessionFolderCache()
    {
        if (m_inotify >= 0) ::close(m_inotify);
    }

    bool Usable(DWORD session)
    {
        const std::string root = StateRoot();
        std::lock_guard lock(m_mutex);
        Drain();
        if (root != m_root) Forget();
        m_root = root;
        if (!Watch()) return sec::HasUsableSessionFolder(session);
        for (const auto& [id, usable] : m_known)
            if (id == session) return usable;
        const bool usable = sec::HasUsableSessionFolder(session);
        // A session that is made between the walk and this line has queued its
        // event already: the next drain forgets the answer.
        if (m_known.size() >= kMaxKnown) m_known.clear();
        m_known.emplace_back(session, usable);
        return usable;
    }

private:
    static constexpr std::size_t kMaxKnown = 64;
    static constexpr std::uint32_t kChanges = IN_ONLYDIR | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

    // Whether both watches are in place (a "sessions" folder that does not exist
    // yet is watched for through the root's).
    bool Watch()
    {
        if (m_inotify < 0 && !m_inotifyFailed) {
            m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            m_inotifyFailed = m_inotify < 0;
        }
        if (m_inotify < 0) return false;
        if (m_rootWatch < 0) {
            m_rootWatch = ::inotify_add_watch(m_inotify, m_root.c_str(), kChanges);
            if (m_rootWatch < 0) return false;
        }
        if (m_sessionsWatch < 0) {
            m_sessionsWatch = ::inotify_add_watch(m_inotify, (m_root + "/sessions").c_str(), kChanges);
            // None yet: the root's watch tells when it comes.
            if (m_sessionsWatch < 0 && errno != ENOENT) return false;
        }
        return true;
    }

    void Forget()
    {
        m_known.clear();
        for (int* watch : {&m_rootWatch, &m_sessionsWatch}) {
            if (*watch >= 0 && m_inotify >= 0) ::inotify_rm_watch(m_inotify, *watch);
            *watch = -1;
        }
    }

    // Takes the queued events: what concerns "sessions" or the root itself makes
    // every answer stale.
    void Drain()
    {
        if (m_inotify < 0) return;
        DrainInotify(m_inotify, [this](const inotify_event& event) {
            const bool aboutSessions =
                event.wd == m_sessionsWatch || (event.len > 0 && std::string_view(event.name) == "sessions");
            const bool aboutRoot = event.wd == m_rootWatch && event.len == 0;
            if (aboutSessions || aboutRoot || (event.mask & IN_Q_OVERFLOW)) m_known.clear();
            // A watch that ended (its folder removed): placed again at the next call.
            if (event.mask & IN_IGNORED) {
                if (event.wd == m_rootWatch) m_rootWatch = -1;
                if (event.wd == m_sessionsWatch) m_sessionsWatch = -1;
            }
        });
    }

    std::mutex m_mutex;
    int m_inotify = -1;
    bool m_inotifyFailed = false;
    std::string m_root;
    int m_rootWatch = -1;
    int m_sessionsWatch = -1;
    std::vector<std::pair<DWORD, bool>> m_known;
};

bool UsableSessionFolder(DWORD session)
{
    static SessionFolderCache cache;
    return cache.Usable(session);
}

constexpr DWORD kNoSessionChosen = 0xFFFFFFFFu;
std::atomic<DWORD> g_chosenSession{kNoSessionChosen};
thread_local DWORD t_threadSession = kNoSessionChosen;

// The session this thread, UseSessionDesktop or the variable names, if any.
std::optional<DWORD> ChosenSession()
{
    if (t_threadSession != kNoSessionChosen) return t_threadSession;
    if (const DWORD chosen = g_chosenSession.load(); chosen != kNoSessionChosen) return chosen;
    const char* value = std::getenv(kSessionVariable);
    DWORD session = 0;
    if (value == nullptr || !ParseNumber(std::string_view(value), 10, &session) || session == kNoSessionChosen)
        return std::nullopt;
    return session;
}

} // namespace

DWORD UseSessionDesktop(DWORD sessionId)
{
    if (sessionId == kNoSessionChosen || (sessionId != 0 && !sec::HasUsableSessionFolder(sessionId)))
        return ERROR_PATH_NOT_FOUND;
    g_chosenSession = sessionId;
    return ERROR_SUCCESS;
}

void testhooks::ForgetSessionDesktop() { g_chosenSession = kNoSessionChosen; }

ThreadSessionDesktop::ThreadSessionDesktop(DWORD sessionId) : m_previous(t_threadSession)
{
    t_threadSession = sessionId;
}

ThreadSessionDesktop::~ThreadSessionDesktop() { t_threadSession = m_previous; }

std::string WindowTableFolder()
{
    if (const auto chosen = ChosenSession()) {
        if (*chosen == 0) return kOwnTable;
        if (UsableSessionFolder(*chosen)) return sec::SessionFolderName(*chosen);
    }
    const auto table = sec::GetProcessTable();
    const auto self = table->Find(static_cast<DWORD>(::getpid()));
    if (self && self->sessionId != 0 && UsableSessionFolder(self->sessionId))
        return sec::SessionFolderName(self->sessionId);
    // Outside every session (the service, kplat): the console's session.
    for (DWORD console : {table->ActiveConsoleSessionId(), sec::kSimulatedConsoleSessionId}) {
        if (console != sec::kNoConsoleSession && UsableSessionFolder(console))
            return sec::SessionFolderName(console);
    }
    return kOwnTable;
}

std::string WindowListFilePath() { return StatePath(WindowTableFolder() + "/" + kFileName); }

DWORD ReadWindowList(std::vector<WindowRecord>* windows)
{
    DesktopState desktop;
    return ReadTable(windows, &desktop);
}

DWORD ReadDesktop(std::vector<WindowRecord>* windows, DesktopState* desktop) { return ReadTable(windows, desktop); }

DWORD UpdateWindowList(const std::function<DWORD(std::vector<WindowRecord>& windows, DesktopState& desktop)>& change)
{
    ListLock lock;
    if (DWORD rc = lock.Error()) return rc;
    std::vector<WindowRecord> windows;
    DesktopState desktop;
    if (DWORD rc = ReadTable(&windows, &desktop)) return rc;
    // The windows of a process that ended go with it, so a later process of the
    // same id inherits none of them.
    std::erase_if(windows, [](const WindowRecord& w) {
        return w.served && !detail::ProcessStillRuns(w.processId, w.processStart);
    });
    const HWND before = desktop.next;
    if (DWORD rc = change(windows, desktop)) return rc;
    if (desktop.next < before || desktop.next > kLastHandle + 2) return ERROR_NOT_ENOUGH_MEMORY;
    return WriteWindowList(windows, desktop);
}

namespace {

void AssignMenuHandles(std::vector<MenuItem>& items, HWND& next)
{
    for (MenuItem& item : items) {
        if (item.submenu != 0 || !item.items.empty()) {
            item.submenu = next;
            next += 2;
        }
        AssignMenuHandles(item.items, next);
    }
}

void AssignMenuHandles(WindowRecord& window, HWND& next)
{
    if (window.menu == 0 && window.menuItems.empty()) return;
    window.menu = next;
    next += 2;
    AssignMenuHandles(window.menuItems, next);
}

} // namespace

DWORD EditWindow(HWND handle, const std::function<void(WindowRecord& window)>& edit)
{
    return UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState& desktop) -> DWORD {
        auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.handle == handle; });
        if (it == windows.end()) return ERROR_INVALID_WINDOW_HANDLE;
        WindowRecord edited = *it;
        edit(edited);
        edited.handle = it->handle;
        edited.processId = it->processId;
        edited.parent = it->parent;
        if (!IsValidWindow(edited)) return ERROR_INVALID_PARAMETER;
        if (edited.menuItems != it->menuItems) AssignMenuHandles(edited, desktop.next);
        *it = std::move(edited);
        return ERROR_SUCCESS;
    });
}

DWORD AddWindow(const WindowRecord& window, HWND* handle)
{
    if (handle == nullptr || !IsValidWindow(window)) return ERROR_INVALID_PARAMETER;
    return UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState& desktop) -> DWORD {
        if (desktop.next == 0 || desktop.next > kLastHandle) return ERROR_NOT_ENOUGH_MEMORY;
        if (window.parent != 0 && std::none_of(windows.begin(), windows.end(),
                                               [&](const WindowRecord& w) { return w.handle == window.parent; }))
            return ERROR_INVALID_WINDOW_HANDLE;
        WindowRecord added = window;
        added.handle = desktop.next;
        desktop.next += 2;
        AssignMenuHandles(added, desktop.next);
        windows.push_back(added);
        *handle = added.handle;
        return ERROR_SUCCESS;
    });
}

DWORD RemoveWindow(HWND handle)
{
    return UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState&) -> DWORD {
        auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.handle == handle; });
        if (it == windows.end()) return ERROR_INVALID_WINDOW_HANDLE;
        windows.erase(it);
        return ERROR_SUCCESS;
    });
}

} // namespace plat::window
