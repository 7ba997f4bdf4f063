#include "platform/window/Hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>

#include "platform/base/PlatformLog.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/files/TrustedFile.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/window/WindowCalls.h"

namespace plat::window {

namespace {

constexpr std::string_view kHookHeader = "KestrovaHooks\t1\n";
constexpr char kHookTableName[] = "hooks.txt";
constexpr char kHookGenerationName[] = "hooks.gen";
constexpr std::uint64_t kMaxHookTableBytes = 1024 * 1024;
constexpr HHOOK kFirstHook = 0x00060001;
constexpr HHOOK kLastHook = 0xFFFFFFFD;

// A refused module or a damaged table: the desktop works on without it.
void Log(const std::string& line) { PlatformLog(PlatformLogLevel::Warning, line); }

template <class T>
bool ParseHookNumber(std::string_view text, int base, T* value)
{
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

bool ParseHex(std::string_view text, std::uint64_t* value)
{
    return text.size() > 2 && text.substr(0, 2) == "0x" && ParseHookNumber(text.substr(2), 16, value);
}

// A module path as the table keeps it: absolute, no control characters.
bool IsUsableModulePath(std::string_view path)
{
    return !path.empty() && path[0] == '/' && path.size() < PATH_MAX &&
           std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string HookHexText(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

std::string FormatHookTable(const std::vector<detail::HookRecord>& hooks, HHOOK next)
{
    std::string text(kHookHeader);
    text += "next\t" + HookHexText(next) + '\n';
    for (const detail::HookRecord& h : hooks) {
        text += HookHexText(h.handle) + '\t' + std::to_string(h.type) + '\t' + std::to_string(h.processId) + '\t' +
                std::to_string(h.processStart) + '\t' + HookHexText(h.offset) + '\t' + h.modulePath + '\n';
    }
    return text;
}

// Reads the table at `path`; a missing one is empty, and one another user owns
// is refused.
DWORD ReadHookTableAt(const std::string& path, std::vector<detail::HookRecord>* hooks, HHOOK* next)
{
    hooks->clear();
    *next = kFirstHook;
    files::CheckedFile file = files::CheckedFile::OpenForRead(path, kMaxHookTableBytes);
    if (file.Fault() == files::CheckedFault::Missing) return ERROR_SUCCESS;
    if (file.Fault() == files::CheckedFault::TooLarge) return ERROR_INVALID_DATA;
    if (!file) return file.Error();
    // Whoever else wrote it has no say over this process's code.
    struct stat st{};
    if (::fstat(file.Descriptor(), &st) != 0 || st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
    std::string text;
    if (DWORD rc = file.ReadAll(text)) return rc == ERROR_FILE_TOO_LARGE ? ERROR_INVALID_DATA : rc;
    return detail::ParseHookTable(text, hooks, next);
}

// The generation number of the table in `folder`, mapped; null when it cannot be.
std::uint64_t* MapHookGeneration(const std::string& folder)
{
    files::CheckedFile file =
        files::CheckedFile::OpenForWrite(folder + "/" + kHookGenerationName, O_CREAT, 0600, 4096);
    if (!file) return nullptr;
    if (file.Size() < sizeof(std::uint64_t) && ::ftruncate(file.Descriptor(), sizeof(std::uint64_t)) != 0)
        return nullptr;
    void* map = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, file.Descriptor(), 0);
    return map == MAP_FAILED ? nullptr : static_cast<std::uint64_t*>(map);
}

// Whether this process's user owns the folder (full path): the session's user.
bool OwnsHookFolder(const std::string& folder)
{
    struct stat st{};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Reads the table of this process's desktop, lets `change` edit it and writes it
// back under the table's lock, then moves the generation on. The hooks of
// processes that ended are dropped first.
DWORD UpdateHookTable(const std::function<DWORD(std::vector<detail::HookRecord>&, HHOOK&)>& change)
{
    const std::string relative = WindowTableFolder();
    if (DWORD rc = EnsureStateFolder(relative)) return rc;
    const std::string folder = StatePath(relative);
    if (!OwnsHookFolder(folder)) return ERROR_ACCESS_DENIED;
    files::CheckedFile lockFile =
        files::CheckedFile::OpenForWrite(folder + "/" + kHookTableName + ".lock", O_CREAT, 0600, 0);
    if (!lockFile) return lockFile.Error();
    while (::flock(lockFile.Descriptor(), LOCK_EX) != 0) {
        if (errno != EINTR) return ERROR_LOCK_VIOLATION;
    }
    const std::string path = folder + "/" + kHookTableName;
    std::vector<detail::HookRecord> hooks;
    HHOOK next = kFirstHook;
    if (DWORD rc = ReadHookTableAt(path, &hooks, &next)) {
        if (rc != ERROR_INVALID_DATA) return rc;
        Log("The hook table " + path + " is damaged; it is written afresh");
        hooks.clear();
        next = kFirstHook;
    }
    std::erase_if(hooks, [](const detail::HookRecord& h) {
        return !detail::ProcessStillRuns(h.processId, h.processStart);
    });
    if (DWORD rc = change(hooks, next)) return rc;
    if (DWORD rc = files::WriteAtomically(path, FormatHookTable(hooks, next), 0600)) return rc;
    if (std::uint64_t* generation = MapHookGeneration(folder)) {
        __atomic_fetch_add(generation, 1, __ATOMIC_SEQ_CST);
        ::munmap(generation, sizeof(std::uint64_t));
    }
    return ERROR_SUCCESS;
}

} // namespace

DWORD detail::ParseHookTable(std::string_view text, std::vector<HookRecord>* hooks, HHOOK* next)
{
    hooks->clear();
    *next = kFirstHook;
    if (text.compare(0, kHookHeader.size(), kHookHeader) != 0) return ERROR_INVALID_DATA;
    text.remove_prefix(kHookHeader.size());
    std::vector<HookRecord> result;
    std::set<HHOOK> handles;
    HHOOK kept = 0;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return ERROR_INVALID_DATA;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::string_view fields[6];
        std::size_t count = 0;
        while (count < 6) {
            const std::size_t tab = count < 5 ? line.find('\t') : std::string_view::npos;
            fields[count++] = line.substr(0, tab);
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        std::uint64_t value = 0;
        if (first && count == 2 && fields[0] == "next") {
            if (!ParseHex(fields[1], &value) || value < kFirstHook || value > kLastHook + 2) return ERROR_INVALID_DATA;
            kept = value;
            first = false;
            continue;
        }
        first = false;
        if (count != 6) return ERROR_INVALID_DATA;
        HookRecord h;
        if (!ParseHex(fields[0], &value) || value == 0 || value > kLastHook || !handles.insert(value).second)
            return ERROR_INVALID_DATA;
        h.handle = value;
        if (!ParseHookNumber(fields[1], 10, &h.type) || !ParseHookNumber(fields[2], 10, &h.processId) ||
            !ParseHookNumber(fields[3], 10, &h.processStart) || !ParseHex(fields[4], &h.offset) ||
            !IsUsableModulePath(fields[5]))
            return ERROR_INVALID_DATA;
        h.modulePath = std::string(fields[5]);
        result.push_back(std::move(h));
    }
    const HHOOK highest = handles.empty() ? 0 : *handles.rbegin();
    *next = std::max<HHOOK>({kFirstHook, kept, highest + 2});
    *hooks = std::move(result);
    return ERROR_SUCCESS;
}

DWORD detail::ReadHookTable(std::vector<HookRecord>* hooks)
{
    HHOOK next = 0;
    return ReadHookTableAt(StatePath(WindowTableFolder() + "/" + kHookTableName), hooks, &next);
}

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId)
{
    DWORD error = ERROR_SUCCESS;
    Dl_info info{};
    char real[PATH_MAX];
    if (idHook != WH_GETMESSAGE)
        error = ERROR_INVALID_HOOK_FILTER;
    else if (proc == nullptr)
        error = ERROR_INVALID_FILTER_PROC;
    else if (threadId != 0)
        error = ERROR_INVALID_PARAMETER;
    else if (module == nullptr)
        error = ERROR_HOOK_NEEDS_HMOD;
    else if (::dladdr(reinterpret_cast<const void*>(proc), &info) == 0 || info.dli_fbase != module ||
             info.dli_fname == nullptr || ::realpath(info.dli_fname, real) == nullptr)
        error = ERROR_MOD_NOT_FOUND;
    else if (!IsUsableModulePath(real))
        error = ERROR_INVALID_PARAMETER;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    detail::HookRecord record;
    record.type = idHook;
    record.processId = static_cast<DWORD>(::getpid());
    record.processStart = detail::ProcessStartTicks(record.processId);
    record.offset = static_cast<std::uint64_t>(reinterpret_cast<const char*>(proc) - static_cast<const char*>(module));
    record.modulePath = real;
    HHOOK handle = 0;
    error = UpdateHookTable([&](std::vector<detail::HookRecord>& hooks, HHOOK& next) -> DWORD {
        if (next > kLastHook) return ERROR_NOT_ENOUGH_MEMORY;
        record.handle = handle = next;
        next += 2;
        hooks.push_back(record);
        return ERROR_SUCCESS;
    });
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return handle;
}

bool UnhookWindowsHookEx(HHOOK hook)
{
    const DWORD self = static_cast<DWORD>(::getpid());
    const std::uint64_t start = detail::ProcessStartTicks(self);
    const DWORD error = UpdateHookTable([&](std::vector<detail::HookRecord>& hooks, HHOOK&) -> DWORD {
        const auto it = std::find_if(hooks.begin(), hooks.end(), [&](const detail::HookRecord& h) {
            return h.handle == hook && h.processId == self && h.processStart == start;
        });
        if (it == hooks.end()) return ERROR_INVALID_HOOK_HANDLE;
        hooks.erase(it);
        return ERROR_SUCCESS;
    });
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    return true;
}

LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) { return 0; }

// --- the pump's side ----------------------------------------------------------

namespace {

struct LoadedModule {
    std::string path;
    void* handle = nullptr;
    char* base = nullptr;
    ~LoadedModule()
    {
        if (handle != nullptr) ::dlclose(handle);
    }
};

struct ChainEntry {
    std::shared_ptr<LoadedModule> module;
    HOOKPROC proc = nullptr;
};

using Chain = std::vector<ChainEntry>;

} // namespace

struct detail::HookChain::State {
    std::string folder;
    // Null: this process runs no hooks of that desktop (another user's session,
    // or a generation that cannot be mapped).
    std::uint64_t* generation = nullptr;
    std::mutex mutex; // what follows
    bool synced = false;
    std::uint64_t seen = 0;
    std::shared_ptr<const Chain> chain;
    bool damagedLogged = false;
    std::set<std::string> logged;

    void LogOnce(const std::string& key, const std::string& line)
    {
        if (logged.insert(key).second) Log(line);
    }

    // The module loaded, or null (logged once).
    std::shared_ptr<LoadedModule> Load(const std::string& path)
    {
        const files::TrustedFile file = files::TrustedFile::Open(path);
        if (!file.Trusted()) {
            LogOnce("refused " + path, "The hook module " + path + " is not loaded: " + Utf16ToUtf8(file.Reason()));
            return nullptr;
        }
        auto module = std::make_shared<LoadedModule>();
        module->path = path;
        module->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module->handle == nullptr) {
            const char* why = ::dlerror();
            LogOnce("load " + path, "The hook module " + path + " cannot be loaded: " + (why ? why : "unknown error"));
            return nullptr;
        }
        link_map* map = nullptr;
        Dl_info info{};
        if (::dlinfo(module->handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || ::dladdr(map->l_ld, &info) == 0) {
            LogOnce("load " + path, "The hook module " + path + " cannot be examined");
            return nullptr;
        }
        module->base = static_cast<char*>(info.dli_fbase);
        return module;
    }

    void Sync()
    {
        std::vector<HookRecord> hooks;
        HHOOK next = 0;
        const std::string path = folder + "/" + kHookTableName;
        if (DWORD rc = ReadHookTableAt(path, &hooks, &next)) {
            if (!damagedLogged)
                Log("The hook table " + path + " is not used (" + std::to_string(rc) + "); no hooks run");
            damagedLogged = true;
            chain.reset();
            return;
        }
        damagedLogged = false;
        auto fresh = std::make_shared<Chain>();
        for (const HookRecord& h : hooks) {
            if (h.type != WH_GETMESSAGE || !ProcessStillRuns(h.processId, h.processStart)) continue;
            std::shared_ptr<LoadedModule> module;
            for (const Chain* source : {static_cast<const Chain*>(chain.get()), static_cast<const Chain*>(fresh.get())}) {
                if (source == nullptr || module) continue;
                for (const ChainEntry& e : *source)
                    if (e.module->path == h.modulePath) module = e.module;
            }
            if (!module) module = Load(h.modulePath);
            if (!module) continue;
            void* proc = module->base + h.offset;
            Dl_info info{};
            if (h.offset == 0 || ::dladdr(proc, &info) == 0 || info.dli_fbase != module->base) {
                LogOnce("offset " + h.modulePath + std::to_string(h.offset),
                        "The hook at " + HookHexText(h.offset) + " is not in the module " + h.modulePath);
                continue;
            }
            fresh->push_back({module, reinterpret_cast<HOOKPROC>(proc)});
        }
        // Modules no hook names any more are unloaded once no call runs them.
        chain = fresh->empty() ? nullptr : std::move(fresh);
    }
};

detail::HookChain::HookChain(std::string folder) : m_state(std::make_unique<State>())
{
    m_state->folder = std::move(folder);
    if (OwnsHookFolder(m_state->folder)) m_state->generation = MapHookGeneration(m_state->folder);
}

detail::HookChain::~HookChain()
{
    if (m_state->generation != nullptr) ::munmap(m_state->generation, sizeof(std::uint64_t));
}

void detail::HookChain::Run(MSG* msg, bool removed)
{
    State& s = *m_state;
    if (s.generation == nullptr) return;
    std::shared_ptr<const Chain> chain;
    {
        std::lock_guard lock(s.mutex);
        const std::uint64_t generation = __atomic_load_n(s.generation, __ATOMIC_ACQUIRE);
        if (!s.synced || generation != s.seen) {
            s.synced = true;
            s.seen = generation;
            s.Sync();
        }
        chain = s.chain;
    }
    if (!chain) return;
    for (const ChainEntry& e : *chain) {
        // Another program's code: nothing it throws may end this one's loop.
        try {
            e.proc(HC_ACTION, removed ? PM_REMOVE : PM_NOREMOVE, reinterpret_cast<LPARAM>(msg));
        } catch (...) {
        }
    }
}

} // namespace plat::window
