#include "platform/scm/Scm.h"

#include <map>
#include <mutex>

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

namespace plat {

namespace {

struct HandleEntry {
    bool manager = false;
    std::u16string name; // a service's name as the database spells it
    DWORD access = 0;
};

struct Failure {
    DWORD code = 0;
    int count = 0;
};

class State {
public:
    std::mutex mutex;
    // Values are never reused, so a stale handle cannot name a newer entry.
    std::uintptr_t next = 0x100;
    std::map<std::uintptr_t, HandleEntry> handles;
    std::map<std::u16string, std::weak_ptr<IServiceImplementation>> implementations; // by upper-case name
    std::map<scmtest::ScmOp, Failure> failures;
};

State& GetState()
{
    // Never destroyed: handles may be closed by objects with static lifetime.
    static State* state = new State;
    return *state;
}

SC_HANDLE FailHandle(DWORD code)
{
    SetLastError(code);
    return nullptr;
}

bool Fail(DWORD code)
{
    SetLastError(code);
    return false;
}

DWORD TakeInjectedFailure(scmtest::ScmOp op)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    auto it = state.failures.find(op);
    if (it == state.failures.end() || it->second.count == 0) return 0;
    DWORD code = it->second.code;
    if (it->second.count > 0) --it->second.count;
    return code;
}

SC_HANDLE AddHandle(HandleEntry entry)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    std::uintptr_t value = state.next;
    state.next += 4;
    state.handles.emplace(value, std::move(entry));
    return reinterpret_cast<SC_HANDLE>(value);
}

bool FindHandle(SC_HANDLE handle, HandleEntry& entry)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    auto it = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == state.handles.end()) return false;
    entry = it->second;
    return true;
}

std::shared_ptr<IServiceImplementation> FindImplementation(std::u16string_view name)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    auto it = state.implementations.find(ToUpperCopy(name));
    if (it == state.implementations.end()) return nullptr;
    return it->second.lock();
}

std::u16string ServiceKeyPath(std::u16string_view name)
{
    std::u16string path(kServicesKey);
    path += u'\\';
    path += name;
    return path;
}

// ERROR_SUCCESS and the value, or the registry's code (ERROR_FILE_NOT_FOUND for a
// missing value).
LONG ReadDword(HKEY key, std::u16string_view valueName, DWORD& value)
{
    DWORD type = 0;
    BYTE data[4] = {};
    DWORD size = sizeof data;
    LONG result = RegQueryValueEx(key, valueName, &type, data, &size);
    if (result != ERROR_SUCCESS) return result;
    if (type != REG_DWORD || size != 4) return ERROR_INVALID_DATA;
    value = static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) | (static_cast<DWORD>(data[2]) << 16) |
            (static_cast<DWORD>(data[3]) << 24);
    return ERROR_SUCCESS;
}

LONG WriteDword(HKEY key, std::u16string_view valueName, DWORD value)
{
    const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                          static_cast<BYTE>(value >> 24)};
    return RegSetValueEx(key, valueName, REG_DWORD, data, sizeof data);
}

// A name the database can hold: one key name.
bool IsValidServiceName(std::u16string_view name)
{
    if (name.empty() || name.size() > kMaxKeyNameLength) return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u'/' || c < 0x20) return false;
    return true;
}

constexpr std::u16string_view kStartValue = u"Start";
constexpr std::u16string_view kStateValue = u"SimulatedState";

} // namespace

SC_HANDLE OpenSCManager(std::u16string_view machine, std::u16string_view database, DWORD access)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::OpenManager)) return FailHandle(code);
    if (!machine.empty()) return FailHandle(ERROR_INVALID_NAME);
    if (!database.empty() && database != u"ServicesActive") return FailHandle(ERROR_INVALID_PARAMETER);
    HandleEntry entry;
    entry.manager = true;
    entry.access = access;
    return AddHandle(std::move(entry));
}

SC_HANDLE OpenService(SC_HANDLE manager, std::u16string_view name, DWORD access)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::OpenService)) return FailHandle(code);
    HandleEntry owner;
    if (!FindHandle(manager, owner) || !owner.manager) return FailHandle(ERROR_INVALID_HANDLE);
    if (!IsValidServiceName(name)) return FailHandle(ERROR_INVALID_NAME);
    HandleEntry entry;
    entry.access = access;
    entry.name = std::u16string(name);
    if (!FindImplementation(name)) {
        RegKey key;
        LONG result = key.Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), KEY_READ);
        if (result == ERROR_FILE_NOT_FOUND) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
        if (result != ERROR_SUCCESS) return FailHandle(static_cast<DWORD>(result));
    }
    return AddHandle(std::move(entry));
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::Query)) return Fail(code);
    HandleEntry entry;
    if (!FindHandle(service, entry) || entry.manager) return Fail(ERROR_INVALID_HANDLE);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if ((entry.access & SERVICE_QUERY_STATUS) == 0) return Fail(ERROR_ACCESS_DENIED);
    SERVICE_STATUS result;
    result.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    if (auto implementation = FindImplementation(entry.name)) {
        result.dwCurrentState = implementation->IsServiceRunning() ? SERVICE_RUNNING : SERVICE_STOPPED;
    } else {
        RegKey key;
        LONG opened = key.Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(entry.name), KEY_READ);
        if (opened == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
        if (opened != ERROR_SUCCESS) return Fail(static_cast<DWORD>(opened));
        DWORD state = SERVICE_STOPPED;
        LONG read = ReadDword(key, kStateValue, state);
        if (read == ERROR_FILE_NOT_FOUND) state = SERVICE_STOPPED;
        else if (read != ERROR_SUCCESS) return Fail(static_cast<DWORD>(read));
        result.dwCurrentState = state;
    }
    if (result.dwCurrentState == SERVICE_RUNNING) result.dwControlsAccepted = 1; // SERVICE_ACCEPT_STOP
    *status = result;
    return true;
}

bool StartService(SC_HANDLE service, DWORD, const char16_t**)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::Start)) return Fail(code);
    HandleEntry entry;
    if (!FindHandle(service, entry) || entry.manager) return Fail(ERROR_INVALID_HANDLE);
    if ((entry.access & SERVICE_START) == 0) return Fail(ERROR_ACCESS_DENIED);
    if (auto implementation = FindImplementation(entry.name)) {
        if (implementation->IsServiceRunning()) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
        DWORD code = implementation->StartServiceImplementation();
        return code == ERROR_SUCCESS ? true : Fail(code);
    }
    RegKey key;
    LONG opened = key.Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(entry.name), KEY_READ | KEY_SET_VALUE);
    if (opened == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (opened != ERROR_SUCCESS) return Fail(static_cast<DWORD>(opened));
    DWORD startType = SERVICE_DEMAND_START;
    LONG read = ReadDword(key, kStartValue, startType);
    if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) return Fail(static_cast<DWORD>(read));
    if (startType == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
    DWORD state = SERVICE_STOPPED;
    read = ReadDword(key, kStateValue, state);
    if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) return Fail(static_cast<DWORD>(read));
    if (read == ERROR_SUCCESS && state != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    LONG written = WriteDword(key, kStateValue, SERVICE_RUNNING);
    return written == ERROR_SUCCESS ? true : Fail(static_cast<DWORD>(written));
}

bool CloseServiceHandle(SC_HANDLE handle)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    if (state.handles.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) return Fail(ERROR_INVALID_HANDLE);
    return true;
}

void AttachServiceImplementation(std::u16string_view name, std::weak_ptr<IServiceImplementation> implementation)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    std::u16string key = ToUpperCopy(name);
    if (implementation.expired())
        state.implementations.erase(key);
    else
        state.implementations[key] = std::move(implementation);
}

namespace scmtest {

LONG InstallService(std::u16string_view name, DWORD startType, DWORD currentState)
{
    if (!IsValidServiceName(name)) return ERROR_INVALID_NAME;
    RegKey key;
    LONG result = key.Create(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), KEY_READ | KEY_WRITE);
    if (result != ERROR_SUCCESS) return result;
    result = WriteDword(key, u"Type", SERVICE_WIN32_SHARE_PROCESS);
    if (result == ERROR_SUCCESS) result = WriteDword(key, kStartValue, startType);
    if (result == ERROR_SUCCESS) result = WriteDword(key, kStateValue, currentState);
    return result;
}

void InjectFailure(ScmOp op, DWORD code, int count)
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.failures[op] = Failure{code, count};
}

void ClearInjectedFailures()
{
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.failures.clear();
}

} // namespace scmtest

} // namespace plat
