#include "platform/registry/Hive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/files/TrustedFile.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::reg {
namespace {

const char16_t* const kRootNames[kRootCount] = {u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER", u"HKEY_LOCAL_MACHINE"};

// How long a call waits for another process's write transaction to finish.
constexpr int kBusyTimeoutMs = 10000;
// After a failed poll (never seen; a resource shortage) the change watcher pauses
// this long before it polls again, rather than spin.
constexpr int kPollFailurePauseMs = 5000;
// SQLite reads the hive and its side files a page at a time, never whole: no cap.
constexpr std::uint64_t kNoSizeCap = std::numeric_limits<std::uint64_t>::max();

// A hive file refused by the checked open: ERROR_REGISTRY_IO_FAILED for what is not
// a plain file (the registry's own word for a hive it cannot use), the open's own
// code (access denied, a missing folder) otherwise.
LONG HiveFileError(const files::CheckedFile& file)
{
    const bool refused = file.Fault() == files::CheckedFault::SymbolicLink ||
                         file.Fault() == files::CheckedFault::NotRegularFile ||
                         file.Fault() == files::CheckedFault::TooLarge;
    return static_cast<LONG>(refused ? ERROR_REGISTRY_IO_FAILED : file.Error());
}

LONG FromSqlite(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return static_cast<LONG>(ERROR_BUSY);
    case SQLITE_NOMEM: return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return static_cast<LONG>(ERROR_ACCESS_DENIED);
    case SQLITE_FULL: return static_cast<LONG>(ERROR_DISK_FULL);
    case SQLITE_CANTOPEN: return static_cast<LONG>(ERROR_CANTOPEN);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return static_cast<LONG>(ERROR_REGISTRY_CORRUPT);
    case SQLITE_IOERR: return static_cast<LONG>(ERROR_REGISTRY_IO_FAILED);
    case SQLITE_TOOBIG: return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    default: return static_cast<LONG>(ERROR_BADDB);
    }
}

std::vector<BYTE> NameBlob(std::u16string_view name)
{
    std::vector<BYTE> out(name.size() * 2);
    for (std::size_t i = 0; i < name.size(); ++i) {
        out[2 * i] = static_cast<BYTE>(name[i] & 0xFF);
        out[2 * i + 1] = static_cast<BYTE>(name[i] >> 8);
    }
    return out;
}

std::u16string NameFromBlob(const void* bytes, int size)
{
    const auto* p = static_cast<const BYTE*>(bytes);
    std::u16string out(static_cast<std::size_t>(size) / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return out;
}

std::vector<BYTE> UpperBlob(std::u16string_view name) { return NameBlob(ToUpperCopy(name)); }

// A prepared statement that finalises itself.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    int PrepareResult() const { return m_rc; }
    Stmt& Bind(int index, std::int64_t value)
    {
        if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    Stmt& Bind(int index, const std::vector<BYTE>& blob)
    {
        // A zero-length blob must still be a blob, not NULL.
        static const BYTE empty = 0;
        if (m_rc == SQLITE_OK)
            m_rc = sqlite3_bind_blob(m_stmt, index, blob.empty() ? &empty : blob.data(), static_cast<int>(blob.size()),
                                     SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindBytes(int index, const BYTE* data, DWORD size)
    {
        static const BYTE empty = 0;
        if (m_rc == SQLITE_OK)
            m_rc = sqlite3_bind_blob(m_stmt, index, size ? data : &empty, static_cast<int>(size), SQLITE_STATIC);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step()
    {
        if (m_rc != SQLITE_OK && m_rc != SQLITE_ROW && m_rc != SQLITE_DONE) return m_rc;
        m_rc = sqlite3_step(m_stmt);
        return m_rc;
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(m_stmt, col); }
    std::u16string Name(int col) const
    {
        const void* p = sqlite3_column_blob(m_stmt, col);
        int n = sqlite3_column_bytes(m_stmt, col);
        return p ? NameFromBlob(p, n) : std::u16string();
    }
    std::vector<BYTE> Bytes(int col) const
    {
        const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, col));
        int n = sqlite3_column_bytes(m_stmt, col);
        return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

// BEGIN ... COMMIT, rolled back unless committed.
class Transaction {
public:
    Transaction(sqlite3* db, bool write) : m_db(db)
    {
        m_rc = sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
        m_open = m_rc == SQLITE_OK;
    }
    ~Transaction()
    {
        if (m_open) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    LONG BeginResult() const { return FromSqlite(m_rc); }
    LONG Commit()
    {
        int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) m_open = false;
        return FromSqlite(rc);
    }

private:
    sqlite3* m_db;
    int m_rc;
    bool m_open = false;
};

LONG StepError(int rc) { return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc); }

// Finds one child by name; ERROR_FILE_NOT_FOUND when there is none.
LONG FindChild(sqlite3* db, KeyId parent, std::u16string_view name, KeyId* id, std::u16string* cased)
{
    Stmt s(db, "SELECT id, name FROM keys WHERE parent = ?1 AND uname = ?2");
    s.Bind(1, parent).Bind(2, UpperBlob(name));
    int rc = s.Step();
    if (rc == SQLITE_DONE) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    *id = s.Int(0);
    if (cased) *cased = s.Name(1);
    return ERROR_SUCCESS;
}

const char* const kSubtreeCte =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) ";

LONG DeleteSubtreeLocked(sqlite3* db, KeyId key, bool keepTop)
{
    std::string vals = std::string(kSubtreeCte) + "DELETE FROM vals WHERE key IN sub";
    std::string keys = std::string(kSubtreeCte) + (keepTop ? "DELETE FROM keys WHERE id IN sub AND id <> ?1"
                                                           : "DELETE FROM keys WHERE id IN sub");
    // Values first: the key rows are what the recursion walks.
    Stmt v(db, vals.c_str());
    if (LONG e = StepError(v.Bind(1, key).Step())) return e;
    Stmt k(db, keys.c_str());
    return StepError(k.Bind(1, key).Step());
}

// Set once, before the first open, by a process that only reads (Registry.h).
std::atomic<bool> g_machineHiveForReading{false};

bool MachineHiveForReading() { return g_machineHiveForReading.load(std::memory_order_relaxed); }

} // namespace

void OpenMachineHiveForReading() { g_machineHiveForReading.store(true, std::memory_order_relaxed); }

const char16_t* RootName(int root) { return root >= 0 && root < kRootCount ? kRootNames[root] : u""; }

struct Hive::Registration {
    std::uintptr_t handle = 0;
    KeyId key = 0;
    bool subtree = false;
    DWORD filter = 0;
    std::int64_t armedAt = 0;
    int fd = -1;
    ~Registration()
    {
        if (fd >= 0) ::close(fd);
    }
};

// --- Opening -----------------------------------------------------------------------

std::shared_ptr<Hive> Hive::Cached(std::shared_ptr<Hive>* current, const std::string& path, Kind kind, LONG* error)
{
    static std::mutex cacheMutex;
    std::lock_guard lock(cacheMutex);
    if (*current && (*current)->Path() == path) return *current;
    std::shared_ptr<Hive> hive(new Hive(path, kind));
    if (LONG e = hive->Open(); e != ERROR_SUCCESS) {
        *error = e;
        return nullptr;
    }
    *current = hive;
    return *current;
}

std::shared_ptr<Hive> Hive::ForCurrentRoot(LONG* error)
{
    static std::shared_ptr<Hive> current;
    return Cached(&current, RegHivePath(), Kind::Machine, error);
}

std::shared_ptr<Hive> Hive::ForCurrentUser(LONG* error)
{
    static std::shared_ptr<Hive> current;
    return Cached(&current, RegUserHivePath(), Kind::User, error);
}

Hive::Hive(std::string path, Kind kind) : m_path(std::move(path)), m_kind(kind) {}

Hive::~Hive()
{
    if (m_watcher.joinable()) {
        m_watcher.request_stop();
        Wake();
        m_watcher.join();
    }
    m_registrations.clear();
    if (m_inotifyFd >= 0) ::close(m_inotifyFd);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    if (m_db) sqlite3_close(m_db);
}

LONG Hive::Open()
{
    const std::string folder = m_path.substr(0, m_path.find_last_of('/'));
    const std::string relative = folder.substr(std::min(folder.size(), StateRoot().size() + 1));
    if (DWORD e = EnsureStateFolder(relative); e != ERROR_SUCCESS) return static_cast<LONG>(e);
    // The machine hive is read by every session's programs; a user's own hive is
    // that user's alone.
    const mode_t mode = m_kind == Kind::Machine ? 0644 : 0600;
    // SQLite opens the hive and its side files by name: whatever stands in their
    // place must be a plain file (or nothing) before it does, or the open could
    // block on a FIFO or write through a link.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (DWORD e = files::CheckPlainFileOrAbsent(m_path + suffix); e != ERROR_SUCCESS) {
            return static_cast<LONG>(ERROR_REGISTRY_IO_FAILED);
        }
        // The machine's settings: a hive or side file another user owns is refused.
        if (files::CheckTrustedOwnerOrAbsent(m_path + suffix) != ERROR_SUCCESS) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    }
    if (m_kind == Kind::Machine && (!IsStateOwner() || MachineHiveForReading())) return OpenReadOnly();
    // Create the file ourselves so that it has its mode from its first byte
    // (SQLite gives its -wal and -shm files the mode of the database file), and
    // set the mode of a hive, -wal or -shm that an earlier run left otherwise,
    // through the descriptor of the file that was checked.
    {
        files::CheckedFile hive = files::CheckedFile::OpenForWrite(m_path, O_CREAT, mode, kNoSizeCap);
        if (!hive) return HiveFileError(hive);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        files::CheckedFile side = files::CheckedFile::OpenForWrite(m_path + suffix, 0, mode, kNoSizeCap);
        if (!side && side.Fault() != files::CheckedFault::Missing) return HiveFileError(side);
    }

    int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // Readers that may not write (a session's programs reading the machine hive)
    // need the -wal and -shm files to stay when the last writer closes: SQLite
    // cannot make them on their behalf.
    int persist = 1;
    rc = sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (rc != SQLITE_OK) return FromSqlite(rc);
    // WAL lets readers of other processes go on while one writes; FULL makes every
    // committed change durable, not only consistent.
    rc = sqlite3_exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc);

    Transaction txn(m_db, true);
    if (LONG e = txn.BeginResult()) return e;
    rc = sqlite3_exec(m_db,
                      "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
                      "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " parent INTEGER NOT NULL, name BLOB NOT NULL, uname BLOB NOT NULL,"
                      " vstamp INTEGER NOT NULL DEFAULT 0, nstamp INTEGER NOT NULL DEFAULT 0,"
                      " UNIQUE(parent, uname));"
                      "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " key INTEGER NOT NULL, name BLOB NOT NULL, uname BLOB NOT NULL,"
                      " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, uname));"
                      "INSERT OR IGNORE INTO meta(k, v) VALUES('seq', 0);"
                      "PRAGMA user_version = 1;",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc);
    for (int root = 0; root < kRootCount; ++root) {
        Stmt ins(m_db, "INSERT OR IGNORE INTO keys(parent, name, uname) VALUES(0, ?1, ?2)");
        if (LONG e = StepError(ins.Bind(1, NameBlob(kRootNames[root])).Bind(2, UpperBlob(kRootNames[root])).Step()))
            return e;
        if (LONG e = FindChild(m_db, 0, kRootNames[root], &m_roots[root], nullptr)) return e;
    }
    if (LONG e = txn.Commit()) return e;
    return m_kind == Kind::Machine ? SeedMachineKeys() : ERROR_SUCCESS;
}

// For a program that may read the machine hive but not write it: what the owner
// made is used as it stands, nothing created or changed.
LONG Hive::OpenReadOnly()
{
    m_readOnly = true;
    // No hive yet: nothing to read, as for a key that is not there.
    if (::access(m_path.c_str(), F_OK) != 0 && errno == ENOENT) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    for (int root = 0; root < kRootCount; ++root)
        if (LONG e = FindChild(m_db, 0, kRootNames[root], &m_roots[root], nullptr)) return e;
    return ERROR_SUCCESS;
}

// Keys that every Windows machine has and that the service reads as they come
// from the system: a new hive starts with them, once; what an administrator
// changes or deletes afterwards stays so.
LONG Hive::SeedMachineKeys()
{
    {
        std::lock_guard lock(m_dbMutex);
        Stmt s(m_db, "SELECT 1 FROM meta WHERE k = 'seeded'");
        int rc = s.Step();
        if (rc == SQLITE_ROW) return ERROR_SUCCESS;
        if (rc != SQLITE_DONE) return FromSqlite(rc);
    }
    // The performance counters are present and switched on.
    const std::vector<std::vector<std::u16string>> perfKeys = {
        {u"Software", u"Microsoft", u"Windows NT", u"CurrentVersion", u"Perflib"},
        {u"SYSTEM", u"CurrentControlSet", u"Services", u"PerfDisk", u"Performance"},
        {u"SYSTEM", u"CurrentControlSet", u"Services", u"PerfNet", u"Performance"},
    };
    for (const auto& names : perfKeys) {
        KeyId key = 0;
        std::u16string cased;
        if (LONG e = CreateKey(m_roots[kLocalMachine], names, &key, &cased, nullptr)) return e;
        const BYTE zero[4] = {0, 0, 0, 0};
        if (LONG e = SetValue(key, u"Disable Performance Counters", REG_DWORD, zero, sizeof zero)) return e;
    }
    std::lock_guard lock(m_dbMutex);
    Stmt mark(m_db, "INSERT OR IGNORE INTO meta(k, v) VALUES('seeded', 1)");
    return StepError(mark.Step());
}

// --- Keys --------------------------------------------------------------------------

LONG Hive::ExistsLocked(KeyId key)
{
    Stmt s(m_db, "SELECT 1 FROM keys WHERE id = ?1");
    int rc = s.Bind(1, key).Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_KEY_DELETED) : FromSqlite(rc);
}

LONG Hive::NextSeqLocked(std::int64_t* seq)
{
    Stmt s(m_db, "UPDATE meta SET v = v + 1 WHERE k = 'seq' RETURNING v");
    int rc = s.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_REGISTRY_CORRUPT) : FromSqlite(rc);
    *seq = s.Int(0);
    return ERROR_SUCCESS;
}

LONG Hive::CurrentSeq(std::int64_t* seq)
{
    std::lock_guard lock(m_dbMutex);
    Stmt s(m_db, "SELECT v FROM meta WHERE k = 'seq'");
    int rc = s.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? static_cast<LONG>(ERROR_REGISTRY_CORRUPT) : FromSqlite(rc);
    *seq = s.Int(0);
    return ERROR_SUCCESS;
}

LONG Hive::OpenKey(KeyId parent, const std::vector<std::u16string>& names, KeyId* id, std::u16string* casedPath)
{
    std::lock_guard lock(m_dbMutex);
    Transaction txn(m_db, false);
    if (LONG e = txn.BeginResult()) return e;
    if (LONG e = ExistsLocked(parent)) return e;
    KeyId current = parent;
    std::u16string path;
    for (const auto& name : names) {
        std::u16string cased;
        if (LONG e = FindChild(m_db, current, name, &current, &cased)) return e;
        path += u'\\';
        path += cased;
    }
    *id = current;
    *casedPath += path;
    return txn.Commit();
}

LONG Hive::CreateKey(KeyId parent, const std::vector<std::u16string>& names, KeyId* id, std::u16string* casedPath,
                     bool* created)
{
    std::lock_guard lock(m_dbMutex);
    Transaction txn(m_db, true);
    if (LONG e = txn.BeginResult()) return e;
    if (LONG e = ExistsLocked(parent)) return e;
    KeyId current = parent;
    std::u16string path;
    std::int64_t seq = 0;
    bool made = false;
    for (const auto& name : names) {
        std::u16string cased;
        LONG e = FindChild(m_db, current, name, &current, &cased);
        if (e == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
            if (seq == 0)
                if (LONG s = NextSeqLocked(&seq)) return s;
            Stmt ins(m_db, "INSERT INTO keys(parent, name, uname, vstamp, nstamp) VALUES(?1, ?2, ?3, ?4, ?4)");
            if (LONG s = StepError(ins.Bind(1, current).Bind(2, NameBlob(name)).Bind(3, UpperBlob(name)).Bind(4, seq).Step()))
                return s;
            Stmt stamp(m_db, "UPDATE keys SET nstamp = ?2 WHERE id = ?1");
            if (LONG s = StepError(stamp.Bind(1, current).Bind(2, seq).Step())) return s;
            current = sqlite3_last_insert_rowid(m_db);
            cased = name;
            made = true;
        } else if (e != ERROR_SUCCESS) {
            return e;
        } else {
            made = false;
        }
        path += u'\\';
        path += cased;
    }
    if (LONG e = txn.Commit()) return e;
    if (made) Announce();
    *id = current;
    *casedPath += path;
    if (created) *created = made;
    return ERROR_SUCCESS;
}

LONG Hive::DeleteKey(KeyId parent, const std::vector<std::u16string>& names, bool tree)
{
    std::lock_guard lock(m_dbMutex);
    Transaction txn(m_db, true);
    if (LONG e = txn.BeginResult()) return e;
    if (LONG e = ExistsLocked(parent)) return e;
    KeyId owner = parent; // the key whose sub-key list changes
    KeyId target = parent;
    for (const auto& name : names) {
        owner = target;
        if (LONG e = FindChild(m_db, target, name, &target, nullptr)) return e;
    }
    // Without names only the tree form applies (it empties the key); a key never
    // deletes itself through its own handle.
    const bool emptyOnly = names.empty();
    if (emptyOnly && !tree) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    if (!tree) {
        Stmt children(m_db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        int rc = children.Bind(1, target).Step();
        if (rc == SQLITE_ROW) return static_cast<LONG>(ERROR_ACCESS_DENIED);
        if (rc != SQLITE_DONE) return FromSqlite(rc);
    }
    std::int64_t seq = 0;
    if (LONG e = NextSeqLocked(&seq)) return e;
    if (LONG e = DeleteSubtreeLocked(m_db, target, emptyOnly)) return e;
    Stmt stamp(m_db, emptyOnly ? "UPDATE keys SET nstamp = ?2, vstamp = ?2 WHERE id = ?1"
                               : "UPDATE keys SET nstamp = ?2 WHERE id = ?1");
    if (LONG e = StepError(stamp.Bind(1, owner).Bind(2, seq).Step())) return e;
    return Announced(txn.Commit());
}

LONG Hive::EnumKey(KeyId key, DWORD index, std::u16string* name)
{
    std::lock_guard lock(m_dbMutex);
    Transaction txn(m_db, false);
    if (LONG e = txn.BeginResult()) return e;
    if (LONG e = ExistsLocked(key)) return e;
    Stmt s(m_db, "SELECT name, uname FROM keys WHERE parent = ?1");
    s.Bind(1, key);
    std::vector<std::pair<std::u16string, std::u16string>> children; // (upper, cased)
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) children.emplace_back(s.Name(1), s.Name(0));
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    if (index >= children.size()) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
    std::sort(children.begin(), children.end());
    *name = children[index].second;
    return txn.Commit();
}

// --- Values ------------------------------------------------------------------------

LONG Hive::QueryValue(KeyId key, std::u16string_view name, ValueData* out)
{
    std::lock_guard lock(m_dbMutex);
    Transaction txn(m_db, false);
    if (LONG e = txn.BeginResult()) return e;
    if (LONG e = ExistsLocked(key)) return e;
    Stmt s(m_db, "SELECT name, type, data FROM vals WHERE key = ?1 AND uname = ?2");
    int rc = s.Bind(1, key).Bind(2, UpperBlob(name)).Step();
    if (rc == SQLITE_DONE) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    out->name = s.Name(0);
    out->type = static_cast<DWORD>(s.Int(1));
    out->data = s.Bytes(2);
    return txn.Commit();
}

LONG Hive::SetValue(KeyId key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size)
{
    std::lock_guard lock(m_dbMutex);
    Transaction txn(m_db, true);
    if (LONG e = txn.BeginResult()) return e;
    if (LONG e = ExistsLocked(key)) return e;
    std::int64_t seq = 0;
    if (LONG e = NextSeqLocked(&seq)) return e;
    Stmt s(m_db,
           "INSERT INTO vals(key, name, uname, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(key, uname) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.Bind(1, key).Bind(2, NameBlob(name)).Bind(3, UpperBlob(name)).Bind(4, type).BindBytes(5, data, size);
    if (LONG e = StepError(s.Step())) return e;
    Stmt stamp(m_db, "UPDATE keys SET vstamp = ?2 WHERE id = ?1");
    if (LONG e = StepError(stamp.Bind(1, key).Bind(2, seq).Step())) return e;
    return Announced(txn.Commit());
}

LONG Hive::DeleteValue(KeyId key, std::u16string_view name)
{
    std::lock_guard lock(m_dbMutex);
    Transaction txn(m_db, true);
    if (LONG e = txn.BeginResult()) return e;
    if (LONG e = ExistsLocked(key)) return e;
    Stmt s(m_db, "DELETE FROM vals WHERE key = ?1 AND uname = ?2");
    if (LONG e = StepError(s.Bind(1, key).Bind(2, UpperBlob(name)).Step())) return e;
    if (sqlite3_changes(m_db) == 0) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    std::int64_t seq = 0;
    if (LONG e = NextSeqLocked(&seq)) return e;
    Stmt stamp(m_db, "UPDATE keys SET vstamp = ?2 WHERE id = ?1");
    if (LONG e = StepError(stamp.Bind(1, key).Bind(2, seq).Step())) return e;
    return Announced(txn.Commit());
}

LONG Hive::EnumValue(KeyId key, DWORD index, ValueData* out)
{
    std::lock_guard lock(m_dbMutex);
    Transaction txn(m_db, false);
    if (LONG e = txn.BeginResult()) return e;
    if (LONG e = ExistsLocked(key)) return e;
    Stmt s(m_db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    int rc = s.Bind(1, key).Bind(2, static_cast<std::int64_t>(index)).Step();
    if (rc == SQLITE_DONE) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    out->name = s.Name(0);
    out->type = static_cast<DWORD>(s.Int(1));
    out->data = s.Bytes(2);
    return txn.Commit();
}

// --- Change notification -----------------------------------------------------------

// The write of a commit's last frame wakes watchers before the commit can be
// seen (the WAL index is updated after it, in shared memory that inotify does
// not see); a watcher that looked then found nothing new and would sleep through
// the change. Touching the -wal once the commit is complete wakes them again.
void Hive::Announce()
{
    ::utimensat(AT_FDCWD, (m_path + "-wal").c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

LONG Hive::Announced(LONG committed)
{
    if (committed == ERROR_SUCCESS) Announce();
    return committed;
}

LONG Hive::StartWatcherLocked()
{
    if (m_watcher.joinable()) return ERROR_SUCCESS;
    // Every committed write, of this process or another, touches a file of the
    // hive's folder (the -wal file, or the database at a checkpoint).
    const std::string folder = m_path.substr(0, m_path.find_last_of('/'));
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return static_cast<LONG>(Win32FromErrno(errno));
    constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE;
    if (::inotify_add_watch(in, folder.c_str(), kMask) < 0) {
        LONG e = static_cast<LONG>(Win32FromErrno(errno));
        ::close(in);
        return e;
    }
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        LONG e = static_cast<LONG>(Win32FromErrno(errno));
        ::close(in);
        return e;
    }
    m_inotifyFd = in;
    m_wakeFd = wake;
    m_watcher = std::jthread([this](std::stop_token stop) { WatchLoop(stop); });
    return ERROR_SUCCESS;
}

void Hive::Wake()
{
    if (m_wakeFd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

LONG Hive::Arm(std::uintptr_t handle, KeyId key, bool subtree, DWORD filter, int eventFd)
{
    {
        std::lock_guard lock(m_regMutex);
        if (LONG e = StartWatcherLocked()) return e;
    }
    // The watch is in place before the counter is read, so every change counted
    // after this point makes an inotify event that the watcher will see.
    auto reg = std::make_shared<Registration>();
    reg->handle = handle;
    reg->key = key;
    reg->subtree = subtree;
    reg->filter = filter;
    if (LONG e = CurrentSeq(&reg->armedAt)) return e;
    reg->fd = ::fcntl(eventFd, F_DUPFD_CLOEXEC, 0);
    if (reg->fd < 0) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    {
        std::lock_guard lock(m_regMutex);
        m_registrations.push_back(std::move(reg));
    }
    // A change between reading the counter and the registration's arrival may have
    // been looked at already; have the watcher look again.
    Wake();
    return ERROR_SUCCESS;
}

void Hive::Disarm(std::uintptr_t handle)
{
    std::lock_guard lock(m_regMutex);
    std::erase_if(m_registrations, [handle](const auto& r) { return r->handle == handle; });
}

bool Hive::HasChanged(const Registration& reg)
{
    std::lock_guard lock(m_dbMutex);
    std::string sql = reg.subtree ? std::string(kSubtreeCte) +
                                        "SELECT count(*), max(vstamp), max(nstamp) FROM keys WHERE id IN sub"
                                  : "SELECT count(*), max(vstamp), max(nstamp) FROM keys WHERE id = ?1";
    Stmt s(m_db, sql.c_str());
    if (s.Bind(1, reg.key).Step() != SQLITE_ROW) return true;
    if (s.Int(0) == 0) return true; // the key was deleted
    return ((reg.filter & REG_NOTIFY_CHANGE_LAST_SET) && s.Int(1) > reg.armedAt) ||
           ((reg.filter & REG_NOTIFY_CHANGE_NAME) && s.Int(2) > reg.armedAt);
}

void Hive::CheckRegistrations()
{
    std::vector<std::shared_ptr<Registration>> regs;
    {
        std::lock_guard lock(m_regMutex);
        regs = m_registrations;
    }
    for (const auto& reg : regs) {
        if (!HasChanged(*reg)) continue;
        bool stillArmed = false;
        {
            std::lock_guard lock(m_regMutex);
            auto it = std::find(m_registrations.begin(), m_registrations.end(), reg);
            if (it != m_registrations.end()) {
                m_registrations.erase(it);
                stillArmed = true;
            }
        }
        if (stillArmed) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(reg->fd, &one, sizeof one);
        }
    }
}

void Hive::WatchLoop(std::stop_token stop)
{
    ::pthread_setname_np(::pthread_self(), "RegistryWatch");
    alignas(struct inotify_event) char buffer[4096];
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{m_inotifyFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // Asleep until the hive's folder changes or a stop or a new registration
        // wakes it. An overflowed inotify queue is an event of its own, so no
        // change goes unseen without a time-out.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) ::usleep(kPollFailurePauseMs * 1000);
        while (::read(m_inotifyFd, buffer, sizeof buffer) > 0) {
        }
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        if (stop.stop_requested()) break;
        CheckRegistrations();
    }
}

} // namespace plat::reg
