#include "platform/registry/Registry.h"

#include <cstring>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/base/Text.h"
#include "platform/registry/Hive.h"
#include "platform/stateroot/StateRoot.h"

namespace plat {
namespace {

using reg::Hive;
using reg::KeyId;

// What a handle stands for.
struct OpenKey {
    std::shared_ptr<Hive> hive;
    KeyId id = 0;
    std::u16string path;
    REGSAM access = 0;
    std::uintptr_t handle = 0; // 0 for a predefined root
};

// Handle values are counters, never addresses, and are not reused within a
// process, so a stale handle cannot reach another key.
class HandleTable {
public:
    HKEY Add(OpenKey key)
    {
        std::lock_guard lock(m_mutex);
        m_next += 4;
        key.handle = m_next;
        m_keys.emplace(m_next, std::make_shared<OpenKey>(std::move(key)));
        return reinterpret_cast<HKEY>(m_next);
    }
    std::shared_ptr<OpenKey> Find(std::uintptr_t handle)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_keys.find(handle);
        return it == m_keys.end() ? nullptr : it->second;
    }
    std::shared_ptr<OpenKey> Remove(std::uintptr_t handle)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_keys.find(handle);
        if (it == m_keys.end()) return nullptr;
        auto key = std::move(it->second);
        m_keys.erase(it);
        return key;
    }

private:
    std::mutex m_mutex;
    std::uintptr_t m_next = 0x1000;
    std::unordered_map<std::uintptr_t, std::shared_ptr<OpenKey>> m_keys;
};

HandleTable& Handles()
{
    static HandleTable table;
    return table;
}

int PredefinedRoot(HKEY key)
{
    const auto v = reinterpret_cast<std::uintptr_t>(key);
    if (v == reinterpret_cast<std::uintptr_t>(HKEY_CLASSES_ROOT)) return reg::kClassesRoot;
    if (v == reinterpret_cast<std::uintptr_t>(HKEY_CURRENT_USER)) return reg::kCurrentUser;
    if (v == reinterpret_cast<std::uintptr_t>(HKEY_LOCAL_MACHINE)) return reg::kLocalMachine;
    return -1;
}

// Rights that change a key; a hive this process may only read grants none of them.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000 /* DELETE */ |
                                0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;

// The key a handle stands for; a predefined root is the root of the current
// state root's machine hive (HKEY_CURRENT_USER: of the caller's own hive), with
// every right the hive allows this process.
LONG Resolve(HKEY key, std::shared_ptr<OpenKey>* out)
{
    if (int root = PredefinedRoot(key); root >= 0) {
        LONG error = ERROR_SUCCESS;
        auto hive = root == reg::kCurrentUser ? Hive::ForCurrentUser(&error) : Hive::ForCurrentRoot(&error);
        if (!hive) return error;
        auto k = std::make_shared<OpenKey>();
        k->id = hive->RootId(root);
        k->access = hive->ReadOnly() ? KEY_ALL_ACCESS & ~kWriteRights : KEY_ALL_ACCESS;
        k->hive = std::move(hive);
        k->path = reg::RootName(root);
        *out = std::move(k);
        return ERROR_SUCCESS;
    }
    *out = Handles().Find(reinterpret_cast<std::uintptr_t>(key));
    return *out ? ERROR_SUCCESS : static_cast<LONG>(ERROR_INVALID_HANDLE);
}

LONG Require(const OpenKey& key, REGSAM right)
{
    return (key.access & right) == right ? ERROR_SUCCESS : static_cast<LONG>(ERROR_ACCESS_DENIED);
}

// "a\b\" -> {a, b}. Empty names inside the path and over-long names are refused.
LONG SplitPath(std::u16string_view path, std::vector<std::u16string>* names)
{
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    if (path.empty()) return ERROR_SUCCESS;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(u'\\', start);
        std::u16string_view name = path.substr(start, end == std::u16string_view::npos ? path.npos : end - start);
        if (name.empty() || name.size() > kMaxKeyNameLength) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
        names->emplace_back(name);
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// HKLM\SOFTWARE\Classes is HKEY_CLASSES_ROOT, as Windows merges them: a path
// through it continues below the classes root of the same hive.
void RedirectClasses(std::shared_ptr<OpenKey>* base, std::vector<std::u16string>* names)
{
    std::vector<std::u16string> full;
    if (LONG e = SplitPath((*base)->path, &full); e != ERROR_SUCCESS) return;
    if (full.empty() || ToUpperCopy(full[0]) != u"HKEY_LOCAL_MACHINE") return;
    full.erase(full.begin());
    full.insert(full.end(), names->begin(), names->end());
    if (full.size() < 2 || ToUpperCopy(full[0]) != u"SOFTWARE" || ToUpperCopy(full[1]) != u"CLASSES") return;
    auto classes = std::make_shared<OpenKey>(**base);
    classes->id = (*base)->hive->RootId(reg::kClassesRoot);
    classes->path = reg::RootName(reg::kClassesRoot);
    classes->handle = 0;
    names->assign(full.begin() + 2, full.end());
    *base = std::move(classes);
}

std::u16string Below(const std::u16string& path, std::u16string_view subKey)
{
    if (subKey.empty()) return path;
    std::u16string out = path;
    out += u'\\';
    out += subKey;
    return out;
}

// --- Injected failures -------------------------------------------------------------

struct Injection {
    RegOp op;
    LONG code;
    std::u16string pathContains; // upper-cased
    int remaining;
};

std::mutex g_injectionMutex;
std::vector<Injection> g_injections;

LONG Injected(RegOp op, const std::u16string& path)
{
    std::lock_guard lock(g_injectionMutex);
    if (g_injections.empty()) return ERROR_SUCCESS;
    const std::u16string upper = ToUpperCopy(path);
    for (auto it = g_injections.begin(); it != g_injections.end(); ++it) {
        if (it->op != op || upper.find(it->pathContains) == std::u16string::npos) continue;
        LONG code = it->code;
        if (it->remaining > 0 && --it->remaining == 0) g_injections.erase(it);
        return code;
    }
    return ERROR_SUCCESS;
}

LONG ValueNameOk(std::u16string_view name)
{
    return name.size() > kMaxValueNameLength ? static_cast<LONG>(ERROR_INVALID_PARAMETER) : ERROR_SUCCESS;
}

LONG OpenOrCreate(HKEY parent, std::u16string_view subKey, DWORD options, REGSAM access, HKEY* result,
                  DWORD* disposition, bool create)
{
    if (!result) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    if (options != REG_OPTION_NON_VOLATILE) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::shared_ptr<OpenKey> base;
    if (LONG e = Resolve(parent, &base)) return e;
    std::vector<std::u16string> names;
    if (LONG e = SplitPath(subKey, &names)) return e;
    if (LONG e = Injected(create ? RegOp::Create : RegOp::Open, Below(base->path, subKey))) return e;
    RedirectClasses(&base, &names);
    // As Windows' access check at the open: a user asking to change machine state
    // is refused before anything is looked up.
    if (base->hive->ReadOnly() && (create || (access & kWriteRights) != 0))
        return static_cast<LONG>(ERROR_ACCESS_DENIED);

    OpenKey key;
    key.hive = base->hive;
    key.path = base->path;
    key.access = access & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (create) {
        // Opening what exists needs no right on the parent; making a key does.
        KeyId found = 0;
        std::u16string casedPath = base->path;
        LONG e = base->hive->OpenKey(base->id, names, &found, &casedPath);
        if (e == ERROR_SUCCESS) {
            key.id = found;
            key.path = std::move(casedPath);
            if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        } else if (e == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
            if (LONG r = Require(*base, KEY_CREATE_SUB_KEY)) return r;
            bool created = false;
            if (LONG c = base->hive->CreateKey(base->id, names, &key.id, &key.path, &created)) return c;
            if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        } else {
            return e;
        }
    } else {
        if (LONG e = base->hive->OpenKey(base->id, names, &key.id, &key.path)) return e;
    }
    *result = Handles().Add(std::move(key));
    return ERROR_SUCCESS;
}

} // namespace

LONG RegOpenKeyEx(HKEY parent, std::u16string_view subKey, DWORD options, REGSAM access, HKEY* result)
{
    return OpenOrCreate(parent, subKey, options, access, result, nullptr, false);
}

LONG RegCreateKeyEx(HKEY parent, std::u16string_view subKey, DWORD options, REGSAM access, HKEY* result,
                    DWORD* disposition)
{
    return OpenOrCreate(parent, subKey, options, access, result, disposition, true);
}

LONG RegCloseKey(HKEY key)
{
    if (PredefinedRoot(key) >= 0) return ERROR_SUCCESS;
    auto removed = Handles().Remove(reinterpret_cast<std::uintptr_t>(key));
    if (!removed) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    removed->hive->Disarm(removed->handle);
    return ERROR_SUCCESS;
}

LONG RegQueryValueBytes(HKEY key, std::u16string_view valueName, DWORD* type, std::vector<BYTE>* data)
{
    std::shared_ptr<OpenKey> k;
    if (LONG e = Resolve(key, &k)) return e;
    if (LONG e = Require(*k, KEY_QUERY_VALUE)) return e;
    if (LONG e = ValueNameOk(valueName)) return e;
    if (LONG e = Injected(RegOp::Query, k->path)) return e;
    reg::ValueData value;
    if (LONG e = k->hive->QueryValue(k->id, valueName, &value)) return e;
    if (type) *type = value.type;
    if (data) *data = std::move(value.data);
    return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, std::u16string_view valueName, DWORD* type, BYTE* data, DWORD* size)
{
    if (data && !size) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> bytes;
    DWORD t = REG_NONE;
    if (LONG e = RegQueryValueBytes(key, valueName, &t, &bytes)) return e;
    if (type) *type = t;
    if (!size) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(bytes.size());
    if (data && *size < needed) {
        *size = needed;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (data && needed) std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, std::u16string_view valueName, DWORD type, const BYTE* data, DWORD size)
{
    if (size && !data) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (size > kMaxValueSize) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::shared_ptr<OpenKey> k;
    if (LONG e = Resolve(key, &k)) return e;
    if (LONG e = Require(*k, KEY_SET_VALUE)) return e;
    if (LONG e = ValueNameOk(valueName)) return e;
    if (LONG e = Injected(RegOp::Set, k->path)) return e;
    return k->hive->SetValue(k->id, valueName, type, data, size);
}

LONG RegDeleteValue(HKEY key, std::u16string_view valueName)
{
    std::shared_ptr<OpenKey> k;
    if (LONG e = Resolve(key, &k)) return e;
    if (LONG e = Require(*k, KEY_SET_VALUE)) return e;
    if (LONG e = ValueNameOk(valueName)) return e;
    if (LONG e = Injected(RegOp::Delete, k->path)) return e;
    return k->hive->DeleteValue(k->id, valueName);
}

namespace {
LONG DeleteKeyImpl(HKEY parent, std::u16string_view subKey, bool tree)
{
    std::shared_ptr<OpenKey> k;
    if (LONG e = Resolve(parent, &k)) return e;
    std::vector<std::u16string> names;
    if (LONG e = SplitPath(subKey, &names)) return e;
    if (names.empty() && !tree) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (LONG e = Injected(RegOp::Delete, Below(k->path, subKey))) return e;
    if (k->hive->ReadOnly()) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    RedirectClasses(&k, &names);
    // The classes root itself is no key to delete.
    if (names.empty() && !tree && k->id == k->hive->RootId(reg::kClassesRoot)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return k->hive->DeleteKey(k->id, names, tree);
}
} // namespace

LONG RegDeleteKey(HKEY parent, std::u16string_view subKey) { return DeleteKeyImpl(parent, subKey, false); }
LONG RegDeleteTree(HKEY parent, std::u16string_view subKey) { return DeleteKeyImpl(parent, subKey, true); }

LONG RegEnumKeyEx(HKEY key, DWORD index, std::u16string* name)
{
    if (!name) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::shared_ptr<OpenKey> k;
    if (LONG e = Resolve(key, &k)) return e;
    if (LONG e = Require(*k, KEY_ENUMERATE_SUB_KEYS)) return e;
    if (LONG e = Injected(RegOp::Enumerate, k->path)) return e;
    return k->hive->EnumKey(k->id, index, name);
}

LONG RegEnumValue(HKEY key, DWORD index, std::u16string* name, DWORD* type, std::vector<BYTE>* data)
{
    if (!name) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::shared_ptr<OpenKey> k;
    if (LONG e = Resolve(key, &k)) return e;
    if (LONG e = Require(*k, KEY_QUERY_VALUE)) return e;
    if (LONG e = Injected(RegOp::Enumerate, k->path)) return e;
    reg::ValueData value;
    if (LONG e = k->hive->EnumValue(k->id, index, &value)) return e;
    *name = std::move(value.name);
    if (type) *type = value.type;
    if (data) *data = std::move(value.data);
    return ERROR_SUCCESS;
}

LONG RegNotifyChangeKeyValue(HKEY key, bool watchSubtree, DWORD notifyFilter, int eventFd)
{
    if (eventFd < 0) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if ((notifyFilter & (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                         REG_NOTIFY_CHANGE_SECURITY)) == 0 ||
        (notifyFilter & ~0xFu) != 0)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    // A predefined root has no handle to tie the registration to.
    if (PredefinedRoot(key) >= 0) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    std::shared_ptr<OpenKey> k;
    if (LONG e = Resolve(key, &k)) return e;
    if (LONG e = Require(*k, KEY_NOTIFY)) return e;
    if (LONG e = Injected(RegOp::Notify, k->path)) return e;
    return k->hive->Arm(k->handle, k->id, watchSubtree, notifyFilter, eventFd);
}

std::u16string RegKeyPath(HKEY key)
{
    if (int root = PredefinedRoot(key); root >= 0) return reg::RootName(root);
    auto k = Handles().Find(reinterpret_cast<std::uintptr_t>(key));
    return k ? k->path : std::u16string();
}

std::string RegHivePath() { return StatePath("registry/registry.db"); }

void RegOpenMachineHiveForReading() { reg::OpenMachineHiveForReading(); }

std::string RegUserHivePath() { return StatePath("Users/" + StateUserName(::geteuid()) + "/registry/user.db"); }

void RegKey::Reset(HKEY key) noexcept
{
    if (m_key && m_key != key) RegCloseKey(m_key);
    m_key = key;
}

LONG RegKey::Open(HKEY parent, std::u16string_view subKey, REGSAM access)
{
    return RegOpenKeyEx(parent, subKey, REG_OPTION_NON_VOLATILE, access, Put());
}

LONG RegKey::Create(HKEY parent, std::u16string_view subKey, REGSAM access, DWORD* disposition)
{
    return RegCreateKeyEx(parent, subKey, REG_OPTION_NON_VOLATILE, access, Put(), disposition);
}

void RegInjectFailure(RegOp op, LONG code, std::u16string pathContains, int count)
{
    if (count == 0) return;
    std::lock_guard lock(g_injectionMutex);
    g_injections.push_back({op, code, ToUpperCopy(pathContains), count});
}

void RegClearInjectedFailures()
{
    std::lock_guard lock(g_injectionMutex);
    g_injections.clear();
}

} // namespace plat
