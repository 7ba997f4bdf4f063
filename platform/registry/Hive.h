#pragma once
// Internal to the registry stand-in: one hive file and the change watcher that
// serves the notifications armed on it.
//
// Layout of the database: table keys (id, parent, name, uname, vstamp, nstamp),
// parent 0 for the three roots; table vals (id, key, name, uname, type, data);
// table meta with the change counter "seq". Names are stored as UTF-16LE blobs
// (exact, whatever they hold), uname is the upper-cased form used for matching.
// Every write transaction takes the next seq and stamps it on the key whose values
// (vstamp) or sub-keys (nstamp) it changed; a notification armed at seq S fires
// when a stamp above S appears in what it watches, which is how a change made by
// another process is told apart from the traffic of unrelated writes.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/WinTypes.h"

namespace plat::reg {

using KeyId = std::int64_t;

enum Root { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2, kRootCount = 3 };
const char16_t* RootName(int root);
// The machine hive is opened for reading from now on (RegOpenMachineHiveForReading).
void OpenMachineHiveForReading();

struct ValueData {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

class Hive {
public:
    // The machine hive (HKLM, HKCR) of the current state root, opened on first
    // use: created and written by the machine's owner, opened read-only by anybody
    // else. Null with *error set when it cannot be opened.
    static std::shared_ptr<Hive> ForCurrentRoot(LONG* error);
    // The caller's own hive (HKCU) below "Users/<user>/registry/", made by its user
    // at first use; ERROR_ACCESS_DENIED without that user's folder.
    static std::shared_ptr<Hive> ForCurrentUser(LONG* error);

    // Whether this process may only read the hive.
    bool ReadOnly() const { return m_readOnly; }

    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    const std::string& Path() const { return m_path; }
    KeyId RootId(int root) const { return m_roots[root]; }

    // Walks the names below parent. The cased names of the keys found are appended
    // to *casedPath (each after a '\'). ERROR_KEY_DELETED when parent is gone.
    LONG OpenKey(KeyId parent, const std::vector<std::u16string>& names, KeyId* id, std::u16string* casedPath);
    LONG CreateKey(KeyId parent, const std::vector<std::u16string>& names, KeyId* id, std::u16string* casedPath,
                   bool* created);
    // tree false: ERROR_ACCESS_DENIED when the key has sub-keys. names empty with
    // tree: empties parent.
    LONG DeleteKey(KeyId parent, const std::vector<std::u16string>& names, bool tree);

    LONG QueryValue(KeyId key, std::u16string_view name, ValueData* out);
    LONG SetValue(KeyId key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
    LONG DeleteValue(KeyId key, std::u16string_view name);
    LONG EnumKey(KeyId key, DWORD index, std::u16string* name);
    LONG EnumValue(KeyId key, DWORD index, ValueData* out);

    // One-shot notification (see Registry.h); handle identifies the arming key
    // handle so that closing it disarms.
    LONG Arm(std::uintptr_t handle, KeyId key, bool subtree, DWORD filter, int eventFd);
    void Disarm(std::uintptr_t handle);

private:
    struct Registration;

    enum class Kind { Machine, User };
    Hive(std::string path, Kind kind);
    static std::shared_ptr<Hive> Cached(std::shared_ptr<Hive>* current, const std::string& path, Kind kind,
                                        LONG* error);
    LONG Open();
    LONG OpenReadOnly();
    LONG SeedMachineKeys();
    LONG ExistsLocked(KeyId key);
    LONG NextSeqLocked(std::int64_t* seq);
    LONG CurrentSeq(std::int64_t* seq);
    // Whether the registration's key changed as it asked (true on any doubt).
    bool HasChanged(const Registration& reg);
    LONG StartWatcherLocked();
    void Announce();
    LONG Announced(LONG committed);
    void WatchLoop(std::stop_token stop);
    void CheckRegistrations();
    void Wake();

    std::string m_path;
    Kind m_kind;
    bool m_readOnly = false;
    std::mutex m_dbMutex; // guards m_db
    sqlite3* m_db = nullptr;
    KeyId m_roots[kRootCount] = {0, 0, 0};

    // Lock order: m_regMutex may be taken before m_dbMutex, never the reverse.
    std::mutex m_regMutex;
    std::vector<std::shared_ptr<Registration>> m_registrations;
    int m_inotifyFd = -1;
    int m_wakeFd = -1;
    std::jthread m_watcher;
};

} // namespace plat::reg
