#include "platform/scm/Scm.h"

#include <map>
#include <mutex>

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/scm/ServiceChannel.h"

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

LONG WriteString(HKEY key, std::u16string_view valueName, std::u16string_view text, DWORD type = REG_SZ)
{
    std::vector<BYTE> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return RegSetValueEx(key, valueName, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// The texts of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value (one for the first
// two); none when the value is missing or of another type.
std::vector<std::u16string> ReadStrings(HKEY key, std::u16string_view valueName)
{
    DWORD type = 0;
    std::vector<BYTE> bytes;
    std::vector<std::u16string> texts;
    if (RegQueryValueBytes(key, valueName, &type, &bytes) != ERROR_SUCCESS) return texts;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return texts;
    std::u16string current;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c != 0) {
            current += c;
            continue;
        }
        if (type != REG_MULTI_SZ) break;
        if (current.empty()) break;
        texts.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty() || (type != REG_MULTI_SZ && texts.empty())) texts.push_back(std::move(current));
    return texts;
}

std::u16string ReadString(HKEY key, std::u16string_view valueName)
{
    auto texts = ReadStrings(key, valueName);
    return texts.empty() ? std::u16string() : texts.front();
}

LONG WriteMultiString(HKEY key, std::u16string_view valueName, const std::vector<std::u16string>& texts)
{
    std::u16string joined;
    for (const auto& text : texts) {
        joined += text;
        joined += u'\0';
    }
    // WriteString adds the list's final NUL.
    return WriteString(key, valueName, joined, REG_MULTI_SZ);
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
constexpr std::u16string_view kTypeValue = u"Type";
constexpr std::u16string_view kErrorControlValue = u"ErrorControl";
constexpr std::u16string_view kImagePathValue = u"ImagePath";
constexpr std::u16string_view kDisplayNameValue = u"DisplayName";
constexpr std::u16string_view kGroupValue = u"Group";
constexpr std::u16string_view kDependenciesValue = u"DependOnService";
constexpr std::u16string_view kObjectNameValue = u"ObjectName";

// The service's handle entry, checked to be a service handle with the access.
bool FindServiceHandle(SC_HANDLE service, DWORD access, HandleEntry& entry)
{
    if (!FindHandle(service, entry) || entry.manager) return Fail(ERROR_INVALID_HANDLE);
    if ((entry.access & access) != access) return Fail(ERROR_ACCESS_DENIED);
    return true;
}

// Opens the service's key; the failure is left as the last error.
bool OpenServiceKey(const std::u16string& name, REGSAM access, RegKey& key)
{
    LONG opened = key.Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), access);
    if (opened == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (opened != ERROR_SUCCESS) return Fail(static_cast<DWORD>(opened));
    return true;
}

// The status of a service that a dispatcher hosts (in this or another process).
bool QueryHostedStatus(const std::u16string& name, SERVICE_STATUS& status, DWORD* hostProcessId = nullptr)
{
    scmdetail::ControlRequest query;
    query.kind = scmdetail::RequestKind::Query;
    scmdetail::ControlReply reply;
    if (scmdetail::SendToService(name, query, reply) != ERROR_SUCCESS) return false;
    status = reply.status;
    if (hostProcessId) *hostProcessId = reply.hostProcessId;
    return true;
}

} // namespace

namespace scmdetail {

DWORD TakeInjectedFailure(scmtest::ScmOp op) { return plat::TakeInjectedFailure(op); }

DWORD ReadInstalledStartType(std::u16string_view name, DWORD& startType)
{
    if (!IsValidServiceName(name)) return ERROR_INVALID_NAME;
    RegKey key;
    LONG opened = key.Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), KEY_READ);
    if (opened == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (opened != ERROR_SUCCESS) return static_cast<DWORD>(opened);
    startType = SERVICE_DEMAND_START;
    LONG read = ReadDword(key, kStartValue, startType);
    if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(read);
    return ERROR_SUCCESS;
}

void RecordSimulatedState(std::u16string_view name, DWORD state)
{
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), KEY_READ | KEY_SET_VALUE) == ERROR_SUCCESS)
        WriteDword(key, kStateValue, state);
}

} // namespace scmdetail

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

namespace {

bool QueryStatus(SC_HANDLE service, SERVICE_STATUS* status, DWORD* hostProcessId)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::Query)) return Fail(code);
    HandleEntry entry;
    if (!FindHandle(service, entry) || entry.manager) return Fail(ERROR_INVALID_HANDLE);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if ((entry.access & SERVICE_QUERY_STATUS) == 0) return Fail(ERROR_ACCESS_DENIED);
    SERVICE_STATUS result;
    result.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    *hostProcessId = 0;
    if (QueryHostedStatus(entry.name, result, hostProcessId)) {
        // reported by the service itself
    } else if (auto implementation = FindImplementation(entry.name)) {
        result.dwCurrentState = implementation->IsServiceRunning() ? SERVICE_RUNNING : SERVICE_STOPPED;
        if (result.dwCurrentState == SERVICE_RUNNING) result.dwControlsAccepted = SERVICE_ACCEPT_STOP;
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
        if (state == SERVICE_RUNNING) result.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    }
    *status = result;
    return true;
}

} // namespace

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    DWORD hostProcessId = 0;
    return QueryStatus(service, status, &hostProcessId);
}

bool QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, SERVICE_STATUS_PROCESS* status)
{
    if (level != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_PARAMETER);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SERVICE_STATUS plain;
    DWORD hostProcessId = 0;
    if (!QueryStatus(service, &plain, &hostProcessId)) return false;
    *status = SERVICE_STATUS_PROCESS{plain.dwServiceType, plain.dwCurrentState, plain.dwControlsAccepted,
                                     plain.dwWin32ExitCode, plain.dwServiceSpecificExitCode, plain.dwCheckPoint,
                                     plain.dwWaitHint, hostProcessId, 0};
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
    SERVICE_STATUS hosted;
    if (QueryHostedStatus(entry.name, hosted)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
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

SC_HANDLE CreateService(SC_HANDLE manager, std::u16string_view name, std::u16string_view displayName,
                        DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        std::u16string_view binaryPathName, std::u16string_view loadOrderGroup,
                        const std::vector<std::u16string>& dependencies, std::u16string_view serviceStartName)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::Create)) return FailHandle(code);
    HandleEntry owner;
    if (!FindHandle(manager, owner) || !owner.manager) return FailHandle(ERROR_INVALID_HANDLE);
    if ((owner.access & SC_MANAGER_CREATE_SERVICE) == 0) return FailHandle(ERROR_ACCESS_DENIED);
    if (!IsValidServiceName(name)) return FailHandle(ERROR_INVALID_NAME);
    if (startType > SERVICE_DISABLED || binaryPathName.empty()) return FailHandle(ERROR_INVALID_PARAMETER);
    if (FindImplementation(name)) return FailHandle(ERROR_SERVICE_EXISTS);
    RegKey key;
    DWORD disposition = 0;
    LONG result = key.Create(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), KEY_READ | KEY_WRITE, &disposition);
    if (result != ERROR_SUCCESS) return FailHandle(static_cast<DWORD>(result));
    if (disposition != REG_CREATED_NEW_KEY) return FailHandle(ERROR_SERVICE_EXISTS);
    result = WriteDword(key, kTypeValue, serviceType);
    if (result == ERROR_SUCCESS) result = WriteDword(key, kStartValue, startType);
    if (result == ERROR_SUCCESS) result = WriteDword(key, kErrorControlValue, errorControl);
    if (result == ERROR_SUCCESS) result = WriteString(key, kImagePathValue, binaryPathName, REG_EXPAND_SZ);
    if (result == ERROR_SUCCESS) result = WriteString(key, kDisplayNameValue, displayName.empty() ? name : displayName);
    if (result == ERROR_SUCCESS && !loadOrderGroup.empty()) result = WriteString(key, kGroupValue, loadOrderGroup);
    if (result == ERROR_SUCCESS && !dependencies.empty()) result = WriteMultiString(key, kDependenciesValue, dependencies);
    if (result == ERROR_SUCCESS)
        result = WriteString(key, kObjectNameValue, serviceStartName.empty() ? u"LocalSystem" : serviceStartName);
    if (result != ERROR_SUCCESS) {
        // Half a service would block the name for good.
        key.Reset();
        RegDeleteTree(HKEY_LOCAL_MACHINE, ServiceKeyPath(name));
        return FailHandle(static_cast<DWORD>(result));
    }
    HandleEntry entry;
    entry.access = desiredAccess;
    entry.name = std::u16string(name);
    return AddHandle(std::move(entry));
}

bool DeleteService(SC_HANDLE service)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::Delete)) return Fail(code);
    HandleEntry entry;
    if (!FindServiceHandle(service, SERVICE_DELETE, entry)) return false;
    LONG result = RegDeleteTree(HKEY_LOCAL_MACHINE, ServiceKeyPath(entry.name));
    if (result == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (result != ERROR_SUCCESS) return Fail(static_cast<DWORD>(result));
    return true;
}

bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::QueryConfig)) return Fail(code);
    HandleEntry entry;
    if (!FindServiceHandle(service, SERVICE_QUERY_CONFIG, entry)) return false;
    if (config == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    RegKey key;
    if (!OpenServiceKey(entry.name, KEY_READ, key)) return false;
    QUERY_SERVICE_CONFIG result;
    result.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    result.dwStartType = SERVICE_DEMAND_START;
    result.dwErrorControl = SERVICE_ERROR_NORMAL;
    for (auto [valueName, field] : {std::pair{kTypeValue, &result.dwServiceType}, std::pair{kStartValue, &result.dwStartType},
                                    std::pair{kErrorControlValue, &result.dwErrorControl}}) {
        LONG read = ReadDword(key, valueName, *field);
        if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) return Fail(static_cast<DWORD>(read));
    }
    result.lpBinaryPathName = ReadString(key, kImagePathValue);
    result.lpLoadOrderGroup = ReadString(key, kGroupValue);
    result.lpDependencies = ReadStrings(key, kDependenciesValue);
    result.lpServiceStartName = ReadString(key, kObjectNameValue);
    result.lpDisplayName = ReadString(key, kDisplayNameValue);
    if (result.lpDisplayName.empty()) result.lpDisplayName = entry.name;
    *config = std::move(result);
    return true;
}

bool ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         std::optional<std::u16string> binaryPathName, std::optional<std::u16string> displayName)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::ChangeConfig)) return Fail(code);
    HandleEntry entry;
    if (!FindServiceHandle(service, SERVICE_CHANGE_CONFIG, entry)) return false;
    if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) return Fail(ERROR_INVALID_PARAMETER);
    if (binaryPathName && binaryPathName->empty()) return Fail(ERROR_INVALID_PARAMETER);
    RegKey key;
    if (!OpenServiceKey(entry.name, KEY_READ | KEY_SET_VALUE, key)) return false;
    LONG result = ERROR_SUCCESS;
    if (serviceType != SERVICE_NO_CHANGE) result = WriteDword(key, kTypeValue, serviceType);
    if (result == ERROR_SUCCESS && startType != SERVICE_NO_CHANGE) result = WriteDword(key, kStartValue, startType);
    if (result == ERROR_SUCCESS && errorControl != SERVICE_NO_CHANGE)
        result = WriteDword(key, kErrorControlValue, errorControl);
    if (result == ERROR_SUCCESS && binaryPathName)
        result = WriteString(key, kImagePathValue, *binaryPathName, REG_EXPAND_SZ);
    if (result == ERROR_SUCCESS && displayName) result = WriteString(key, kDisplayNameValue, *displayName);
    return result == ERROR_SUCCESS ? true : Fail(static_cast<DWORD>(result));
}

bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status)
{
    if (DWORD code = TakeInjectedFailure(scmtest::ScmOp::Control)) return Fail(code);
    DWORD access = 0;
    switch (control) {
    case SERVICE_CONTROL_STOP: access = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: access = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: access = SERVICE_INTERROGATE; break;
    default:
        if (control < 128 || control > 255) return Fail(ERROR_INVALID_PARAMETER);
        access = SERVICE_USER_DEFINED_CONTROL;
    }
    HandleEntry entry;
    if (!FindServiceHandle(service, access, entry)) return false;
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);

    scmdetail::ControlRequest request;
    request.control = control;
    scmdetail::ControlReply reply;
    DWORD sent = scmdetail::SendToService(entry.name, request, reply);
    if (sent == ERROR_SUCCESS) {
        *status = reply.status;
        return reply.result == ERROR_SUCCESS ? true : Fail(reply.result);
    }
    if (sent != ERROR_SERVICE_NOT_ACTIVE) return Fail(sent);

    // Not hosted: the database's own record (or an attached implementation) answers.
    SERVICE_STATUS current;
    if (!QueryServiceStatus(service, &current)) {
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            // ControlService does not need SERVICE_QUERY_STATUS: ask with our own handle.
            SC_HANDLE manager = OpenSCManager({}, {}, SC_MANAGER_CONNECT);
            SC_HANDLE query = manager ? OpenService(manager, entry.name, SERVICE_QUERY_STATUS) : nullptr;
            bool ok = query && QueryServiceStatus(query, &current);
            DWORD error = GetLastError();
            if (query) CloseServiceHandle(query);
            if (manager) CloseServiceHandle(manager);
            if (!ok) return Fail(error);
        } else {
            return false;
        }
    }
    if (current.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    if (FindImplementation(entry.name)) return Fail(ERROR_INVALID_SERVICE_CONTROL);
    if (control == SERVICE_CONTROL_STOP) {
        RegKey key;
        if (!OpenServiceKey(entry.name, KEY_READ | KEY_SET_VALUE, key)) return false;
        LONG written = WriteDword(key, kStateValue, SERVICE_STOPPED);
        if (written != ERROR_SUCCESS) return Fail(static_cast<DWORD>(written));
        current.dwCurrentState = SERVICE_STOPPED;
        current.dwControlsAccepted = 0;
    } else if (control != SERVICE_CONTROL_INTERROGATE) {
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    }
    *status = current;
    return true;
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
