#pragma once
// The registry stand-in. The machine hive (a SQLite database, see README.md) holds
// the predefined roots HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT, each user's own
// hive HKEY_CURRENT_USER. A program that cannot write the machine hive (a
// session's user's) opens it read-only: opening a key there with any right that
// changes it, RegCreateKeyEx and RegDeleteKey/Tree give ERROR_ACCESS_DENIED, as
// Windows' access check does; reads and change notifications work. Below the roots keys and values behave as the Windows registry's do for the calls
// here: names compared without regard to case and kept in their case, values kept
// as their Windows type plus raw bytes (REG_SZ as UTF-16LE, usually with its NUL),
// every call answering with a Win32 error code. Several processes may use the hive
// at once; each call is one transaction, so a crash never leaves half a change.
// When the hive or its -wal, -shm or -journal file is anything but a plain file (a
// symbolic link, a FIFO, a folder), every call answers ERROR_REGISTRY_IO_FAILED
// and nothing is opened or followed; RegHivePath names the file to look at.
//
// Paths use '\' between key names, as on Windows. Every call is thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

// A key handle. Never dereferenced: the stand-in keeps its own table of open keys,
// so a closed or made-up handle gives ERROR_INVALID_HANDLE, never a crash.
struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights. A handle allows only what it was opened for: a value read needs
// KEY_QUERY_VALUE, a write or delete of a value KEY_SET_VALUE, a new sub-key
// KEY_CREATE_SUB_KEY, an enumeration of sub-keys KEY_ENUMERATE_SUB_KEYS and a
// change notification KEY_NOTIFY; otherwise ERROR_ACCESS_DENIED.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100; // accepted, no effect: there is one view
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200; // accepted, no effect
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Filters of RegNotifyChangeKeyValue.
inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;       // a sub-key added or deleted
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2; // never happens here
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;   // a value set or deleted
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;   // never happens here

// Limits, as Windows has them: key names 255 characters, value names 16383; the
// stand-in also refuses values above 16 MiB (ERROR_INVALID_PARAMETER).
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
inline constexpr std::size_t kMaxValueSize = 16u << 20;

namespace plat {

// Opens an existing key below parent (an empty sub-key opens parent again).
// ERROR_FILE_NOT_FOUND when it does not exist; *result is null on failure.
LONG RegOpenKeyEx(HKEY parent, std::u16string_view subKey, DWORD options, REGSAM access, HKEY* result);

// Opens the key, creating it and any missing key on the way. disposition (may be
// null) tells REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Creating needs
// KEY_CREATE_SUB_KEY on parent. Only REG_OPTION_NON_VOLATILE is supported.
LONG RegCreateKeyEx(HKEY parent, std::u16string_view subKey, DWORD options, REGSAM access, HKEY* result,
                    DWORD* disposition);

// Closes a handle (closing a predefined root does nothing). Change notifications
// armed through the handle end without a signal.
LONG RegCloseKey(HKEY key);

// Reads a value ("" is the key's default value). type may be null. With data null
// only the size is reported in *size. When *size is too small the result is
// ERROR_MORE_DATA (234) with the needed size in *size. ERROR_FILE_NOT_FOUND when
// the value does not exist.
LONG RegQueryValueEx(HKEY key, std::u16string_view valueName, DWORD* type, BYTE* data, DWORD* size);

// The whole value in one call.
LONG RegQueryValueBytes(HKEY key, std::u16string_view valueName, DWORD* type, std::vector<BYTE>* data);

// Writes a value with the given type and bytes, as given (no check that a
// REG_DWORD has 4 bytes or that a text ends with a NUL, as on Windows).
LONG RegSetValueEx(HKEY key, std::u16string_view valueName, DWORD type, const BYTE* data, DWORD size);

LONG RegDeleteValue(HKEY key, std::u16string_view valueName);

// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED when it has some, as on
// Windows), with its values.
LONG RegDeleteKey(HKEY parent, std::u16string_view subKey);
// Deletes a key with everything below it; an empty sub-key deletes everything
// below parent but keeps parent.
LONG RegDeleteTree(HKEY parent, std::u16string_view subKey);

// The index-th sub-key name in case-insensitive alphabetical order;
// ERROR_NO_MORE_ITEMS past the end.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::u16string* name);
// The index-th value in the order of creation; ERROR_NO_MORE_ITEMS past the end.
// type and data may be null.
LONG RegEnumValue(HKEY key, DWORD index, std::u16string* name, DWORD* type, std::vector<BYTE>* data);

// Arms a one-shot change notification: the first change of the key's values
// (REG_NOTIFY_CHANGE_LAST_SET) or sub-keys (REG_NOTIFY_CHANGE_NAME), or of any key
// below it when watchSubtree is set, or the key's deletion, adds 1 to the counter
// of eventFd (an eventfd: it becomes readable), whether this process or another
// one made the change. After that signal, arm again to hear of the next change.
// eventFd is duplicated, so the caller may close it at any time; closing the key
// handle disarms it. Only the asynchronous form exists, and only on an opened key
// (a predefined root gives ERROR_INVALID_HANDLE: open it first). A spurious signal
// is possible (harmless); a change is never missed.
LONG RegNotifyChangeKeyValue(HKEY key, bool watchSubtree, DWORD notifyFilter, int eventFd);

// The full path of an open key ("HKEY_LOCAL_MACHINE\Software\Quorlan"), as the
// keys were named when created; empty for an invalid handle.
std::u16string RegKeyPath(HKEY key);

// Where the machine hive (HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT) lives:
// StatePath("registry/registry.db").
std::string RegHivePath();
// Where the caller's HKEY_CURRENT_USER lives: StatePath("Users/<user>/registry/user.db").
std::string RegUserHivePath();

// For a process that only reads the registry (the session launcher, one per
// session, many at once): the machine hive is opened from now on as every other
// user's process opens it, for reading alone, so opening it neither creates nor
// seeds anything, takes no write lock and forces nothing to disk; a write gives
// ERROR_ACCESS_DENIED. Call it before the first registry call: a hive already
// opened stays as it was. Process-wide, never undone.
void RegOpenMachineHiveForReading();

// Owns an open key and closes it when it goes. Converts to HKEY, so it can be
// passed to every call above.
class RegKey {
public:
    RegKey() noexcept = default;
    explicit RegKey(HKEY key) noexcept : m_key(key) {}
    ~RegKey() { Reset(); }
    RegKey(RegKey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}
    RegKey& operator=(RegKey&& other) noexcept
    {
        if (this != &other) Reset(std::exchange(other.m_key, nullptr));
        return *this;
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    HKEY Get() const noexcept { return m_key; }
    operator HKEY() const noexcept { return m_key; }
    explicit operator bool() const noexcept { return m_key != nullptr; }
    // For the out parameter of RegOpenKeyEx/RegCreateKeyEx; closes what it held.
    HKEY* Put() noexcept
    {
        Reset();
        return &m_key;
    }
    HKEY Release() noexcept { return std::exchange(m_key, nullptr); }
    void Reset(HKEY key = nullptr) noexcept;

    // Opens or creates a key; on failure the RegKey stays empty.
    LONG Open(HKEY parent, std::u16string_view subKey, REGSAM access);
    LONG Create(HKEY parent, std::u16string_view subKey, REGSAM access, DWORD* disposition = nullptr);

private:
    HKEY m_key = nullptr;
};

// --- For tests: injected failures -------------------------------------------------

enum class RegOp { Open, Create, Query, Set, Delete, Enumerate, Notify };

// The next `count` calls of the kind (count < 0: every call until cleared) fail
// with `code` and change nothing. With pathContains set, only calls on a key whose
// full path (RegKeyPath form, the sub-key included) contains it, compared without
// regard to case. Process-wide.
void RegInjectFailure(RegOp op, LONG code, std::u16string pathContains = {}, int count = 1);
void RegClearInjectedFailures();

} // namespace plat
