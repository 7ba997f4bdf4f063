#pragma once
// The CIM repository behind the WMI stand-in: namespaces, classes with typed
// properties, and their instances. It is kept in a text file that is simple to write
// by hand ("$KESTROVA_ROOT/WMI/Repository.cim"); without that file the built-in
// default (a small PC with a mouse, a keyboard and network adapters) is used, and the
// file is written at the first stored change.
//
// File format, UTF-8, one statement per line, '#' starts a comment line:
//   namespace root\CIMV2
//   class Win32_Keyboard
//     key DeviceID string
//     property Description string
//   instance Win32_Keyboard
//     DeviceID = "ACPI\PNP0303\4&1D401FB5&0"
//     Description = "Standard PS/2 Keyboard"
// Types: string, datetime, boolean, sint8, uint8, sint16, uint16, sint32, uint32,
// sint64, uint64, real32, real64, and each of them followed by "[]" for an array
// (CIM_FLAG_ARRAY; never a key). Values: "text" (a quote inside doubled; a
// backslash is an ordinary character), TRUE or FALSE, a decimal number, or NULL;
// an array is its items in braces, separated by commas: {"a", "b"}, {1, 2}, {}
// (the whole array may be NULL, an item may not).
// Properties an instance leaves out are NULL; key properties must be given, and no
// two instances of a class may have the same keys. Names compare without regard to
// case.
//
// Property values are kept as WMI hands them out: strings, datetimes and 64-bit
// integers as VT_BSTR, booleans VT_BOOL, sint8 and sint16 VT_I2, uint8 VT_UI1,
// uint16 and sint32 VT_I4, uint32 VT_UI4, reals VT_R4/VT_R8; NULL is VT_NULL. An
// array is VT_ARRAY with items of those types (a SAFEARRAY from 0).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wmi/Wbem.h"

namespace plat::wmi {

struct CimProperty {
    std::u16string name;
    CIMTYPE type = CIM_STRING;
    bool key = false;
};

struct CimInstance {
    std::vector<VARIANT> values; // one per property of the class, in its order
};

struct CimClass {
    std::u16string name;
    std::vector<CimProperty> properties;
    std::vector<CimInstance> instances;

    // The index of a property, or -1.
    int FindProperty(std::u16string_view propertyName) const;
};

struct CimNamespace {
    std::u16string name;
    std::vector<CimClass> classes;
};

// One PutInstance as the repository saw it (the write log of the tests).
struct CimWrite {
    std::u16string nameSpace;
    std::u16string className;
    // The instance's key values as texts, in the class's order, joined by ','.
    std::u16string key;
    // Every property the stored object carried, as given.
    std::vector<std::pair<std::u16string, VARIANT>> values;
    HRESULT result = S_OK;

    // The value given for the property; VT_EMPTY when the object had none.
    VARIANT Value(std::u16string_view name) const;
};

// The calls whose failure tests can inject (BeginEnumeration, NextProperty and
// EndEnumeration are the class object's property walk).
enum class WmiCall {
    ConnectServer,
    SetProxyBlanket,
    ExecQuery,
    Next,
    Get,
    Put,
    PutInstance,
    BeginEnumeration,
    NextProperty,
    EndEnumeration,
};

// Converts a value to the stored form of a CIM type (see above): S_OK, or
// WBEM_E_TYPE_MISMATCH when it does not convert or does not fit the type.
HRESULT CoerceToCimType(const VARIANT& value, CIMTYPE type, VARIANT& out);

// The largest repository file read or written; the default is some 10 KiB.
inline constexpr std::uint64_t kRepositoryMaxSize = 4u << 20;

class CimRepository {
public:
    // The built-in default contents, kept at path (not written until a change).
    static std::shared_ptr<CimRepository> CreateDefault(std::string path = {});
    // Parses the text; null with "line N: reason" in error when it is malformed.
    static std::shared_ptr<CimRepository> Parse(std::string_view text, std::string path, std::string* error);
    // The file at path, or the default when there is none; null with the reason in
    // error ("<path>: <why>") when the file cannot be read or is malformed. A link,
    // FIFO, folder or anything but a regular file in its place is refused unopened,
    // a file over kRepositoryMaxSize unread.
    static std::shared_ptr<CimRepository> Load(const std::string& path, std::string* error);

    // The contents in the file format (what Save writes).
    std::string Format() const;
    const std::string& Path() const noexcept { return m_path; }

    // The namespace's name as the repository spells it, when it exists.
    std::optional<std::u16string> FindNamespace(std::u16string_view name) const;
    // A copy of a class with its instances: WBEM_E_INVALID_NAMESPACE or
    // WBEM_E_INVALID_CLASS when there is none.
    HRESULT GetClass(std::u16string_view ns, std::u16string_view className, CimClass* out) const;
    // Replaces the given properties of the instance with the same key values and
    // saves the repository; on a failure nothing changes (in memory or on disk).
    // WBEM_E_NOT_FOUND for no such instance, WBEM_E_INVALID_OBJECT when a key is
    // missing, WBEM_E_FAILED when the file cannot be written (or would pass
    // kRepositoryMaxSize).
    HRESULT UpdateInstance(std::u16string_view ns, std::u16string_view className,
                           const std::vector<std::pair<std::u16string, VARIANT>>& values);

    // ---- for tests ----
    // Every later call of that kind fails with hr; with a class name only calls
    // about that class (ExecQuery, Next, Get, Put, PutInstance).
    void InjectFailure(WmiCall call, HRESULT hr, std::u16string className = {});
    // The next `count` calls of an enumerator's Next for the class answer
    // WBEM_S_TIMEDOUT without an object (counted across enumerators).
    void InjectTimeouts(std::u16string className, int count);
    // True (and one fewer left) when a time-out is due for the class.
    bool TakeTimeout(std::u16string_view className);
    // Queries of the class fail at their first Next with WBEM_E_NOT_SUPPORTED, as
    // WMI answers for a power class that no driver of the PC provides.
    void SetClassNotSupported(std::u16string className);
    // Every later PutInstance of the one instance of the class whose key text (see
    // CimWrite::key) equals key, compared without regard to case, fails with hr and
    // changes nothing; the other instances store as before.
    void FailStore(std::u16string className, std::u16string key, HRESULT hr);
    // Forgets every injected failure, time-out and switch above (not the write log).
    void ClearFailures();
    HRESULT FailureFor(WmiCall call, std::u16string_view className) const;
    HRESULT StoreFailureFor(std::u16string_view className, std::u16string_view key) const;
    // Every PutInstance that reached the repository, failed ones included, in order.
    void NoteWrite(CimWrite write);
    std::vector<CimWrite> Writes() const;
    void ClearWrites();
    // Successful ConnectServer calls, and the impersonation level last set on a
    // services proxy.
    void NoteConnection();
    int ConnectionCount() const;
    void NoteImpersonationLevel(DWORD level);
    DWORD LastImpersonationLevel() const;

    // Identifies the file's version (exists, inode, size, modification time).
    struct FileStamp {
        bool exists = false;
        unsigned long long inode = 0, size = 0;
        long long mtimeNs = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    static FileStamp StampOf(const std::string& path);
    static FileStamp StampOfDescriptor(int fd);
    // The file's version when it was last read or written by this repository.
    FileStamp Stamp() const;

private:
    explicit CimRepository(std::string path) : m_path(std::move(path)) {}
    HRESULT SaveLocked(const std::vector<CimNamespace>& contents);
    static std::string FormatContents(const std::vector<CimNamespace>& contents);

    std::string m_path;
    mutable std::mutex m_mutex;
    FileStamp m_stamp;
    std::vector<CimNamespace> m_namespaces;
    struct Failure {
        WmiCall call;
        HRESULT hr;
        std::u16string className;
    };
    std::vector<Failure> m_failures;
    std::vector<std::pair<std::u16string, int>> m_timeouts;
    struct StoreFailure {
        std::u16string className;
        std::u16string key;
        HRESULT hr;
    };
    std::vector<StoreFailure> m_storeFailures;
    std::vector<CimWrite> m_writes;
    int m_connections = 0;
    DWORD m_impersonationLevel = 0;
};

// "$KESTROVA_ROOT/WMI/Repository.cim"; empty when KESTROVA_ROOT is not set.
std::string DefaultRepositoryPath();

// Where Windows keeps a network adapter's driver settings: this key of the local
// machine followed by the adapter's Index in four digits.
inline constexpr char16_t kAdapterClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}\\";

// Gives every Win32_NetworkAdapter of the repository with an Index its class key
// (with "DriverDesc", its Name) when the key is missing, so the simulated machine
// is one whole: done whenever the state root's repository is loaded. Keys that
// exist are left as they are; a hive that cannot be written is left alone.
void SeedAdapterClassKeys(const CimRepository& repository);
// The repository of the current state root, shared by every connection; read again
// when the file changed behind it (an administrator's edit). WBEM_E_FAILED (with the reason in error) when the state root
// is not set or the file is malformed.
HRESULT OpenRepository(std::shared_ptr<CimRepository>* out, std::string* error = nullptr);
// Makes every connection use this repository (nullptr: back to the state root's).
void SetRepositoryForTesting(std::shared_ptr<CimRepository> repository);

} // namespace plat::wmi
