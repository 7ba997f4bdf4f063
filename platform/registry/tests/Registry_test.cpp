#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"

extern char** environ;

namespace {

using plat::RegKey;
using plat::testing::Hostile;
using plat::testing::HostileName;
using plat::testing::HostileFiles;

std::vector<BYTE> Sz(std::u16string_view text)
{
    std::vector<BYTE> out;
    for (char16_t c : text) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

LONG Set(HKEY key, std::u16string_view name, DWORD type, const std::vector<BYTE>& data)
{
    return plat::RegSetValueEx(key, name, type, data.data(), static_cast<DWORD>(data.size()));
}

class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override { plat::RegClearInjectedFailures(); }

    RegKey CreateKey(std::u16string_view path, REGSAM access = KEY_ALL_ACCESS)
    {
        RegKey key;
        EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path, access), ERROR_SUCCESS) << plat::Utf16ToUtf8(path);
        return key;
    }

    plat::testing::TempStateRoot m_root;
};

// --- Keys and values ----------------------------------------------------------------

TEST_F(RegistryTest, KeysMatchWithoutRegardToCaseAndKeepTheirCase)
{
    DWORD disposition = 0;
    RegKey created;
    ASSERT_EQ(created.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS, &disposition), 0);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

    RegKey again;
    ASSERT_EQ(again.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\quorlan\\kestrovaqx\\", KEY_READ, &disposition), 0);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(plat::RegKeyPath(again), u"HKEY_LOCAL_MACHINE\\Software\\Quorlan\\KestrovaQX");

    RegKey missing;
    EXPECT_EQ(missing.Open(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\Nothing", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.Open(HKEY_LOCAL_MACHINE, u"Software\\\\Quorlan", KEY_READ), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(missing.Open(HKEY_LOCAL_MACHINE, std::u16string(256, u'k'), KEY_READ), ERROR_INVALID_PARAMETER);

    // The roots are separate trees.
    EXPECT_EQ(missing.Open(HKEY_CURRENT_USER, u"Software\\Quorlan", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MachineClassesAreTheClassesRoot)
{
    // Created through HKLM\SOFTWARE\Classes, seen under HKCR, in either spelling.
    RegKey server = CreateKey(u"SOFTWARE\\Classes\\CLSID\\{X}\\InProcServer32");
    EXPECT_EQ(plat::RegKeyPath(server), u"HKEY_CLASSES_ROOT\\CLSID\\{X}\\InProcServer32");
    ASSERT_EQ(Set(server, u"ThreadingModel", REG_SZ, Sz(u"Apartment")), ERROR_SUCCESS);
    RegKey seen;
    ASSERT_EQ(seen.Open(HKEY_CLASSES_ROOT, u"clsid\\{x}\\InProcServer32", KEY_READ), ERROR_SUCCESS);
    std::vector<BYTE> data;
    ASSERT_EQ(plat::RegQueryValueBytes(seen, u"ThreadingModel", nullptr, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz(u"Apartment"));

    // From an open HKLM\Software, and the other way round.
    RegKey software = CreateKey(u"Software");
    RegKey clsid;
    ASSERT_EQ(clsid.Open(software, u"classes\\CLSID", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegKeyPath(clsid), u"HKEY_CLASSES_ROOT\\CLSID");
    RegKey classes;
    ASSERT_EQ(classes.Open(HKEY_LOCAL_MACHINE, u"Software\\Classes", KEY_READ), ERROR_SUCCESS);
    ASSERT_EQ(clsid.Open(classes, u"CLSID\\{X}", KEY_READ), ERROR_SUCCESS);
    RegKey viaRoot;
    ASSERT_EQ(viaRoot.Create(HKEY_CLASSES_ROOT, u"CLSID\\{Y}", KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(viaRoot.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{Y}", KEY_READ), ERROR_SUCCESS);

    // Deleting through either path removes the one key; a sibling of Classes stays.
    RegKey other = CreateKey(u"Software\\ClassesNot");
    EXPECT_EQ(plat::RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{X}"), ERROR_SUCCESS);
    EXPECT_EQ(seen.Open(HKEY_CLASSES_ROOT, u"CLSID\\{X}", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(seen.Open(HKEY_CLASSES_ROOT, u"CLSID\\{Y}", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(seen.Open(HKEY_CLASSES_ROOT, u"ClassesNot", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\Classes"), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, ValuesKeepTypeAndRawBytes)
{
    RegKey key = CreateKey(u"Software\\Test");
    const std::vector<BYTE> text = Sz(u"C:\\Q");
    const std::vector<BYTE> multi = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
    const std::vector<BYTE> dword = {1, 2, 3, 4};
    const std::vector<BYTE> qword = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<BYTE> odd = {9, 8, 7};
    const std::vector<BYTE> none;
    struct Case {
        const char16_t* name;
        DWORD type;
        const std::vector<BYTE>* data;
    } cases[] = {{u"Sz", REG_SZ, &text},          {u"Expand", REG_EXPAND_SZ, &text}, {u"Multi", REG_MULTI_SZ, &multi},
                 {u"Dword", REG_DWORD, &dword},    {u"Qword", REG_QWORD, &qword},     {u"Binary", REG_BINARY, &odd},
                 {u"", REG_SZ, &text} /* default value */, {u"Empty", REG_BINARY, &none}};
    for (const auto& c : cases) ASSERT_EQ(Set(key, c.name, c.type, *c.data), ERROR_SUCCESS);

    for (const auto& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.name));
        DWORD type = 99;
        std::vector<BYTE> data;
        ASSERT_EQ(plat::RegQueryValueBytes(key, plat::ToUpperCopy(c.name), &type, &data), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, *c.data);
    }
    // REG_SZ is UTF-16LE with its NUL, as Windows stores it.
    EXPECT_EQ(text, (std::vector<BYTE>{'C', 0, ':', 0, '\\', 0, 'Q', 0, 0, 0}));

    // A later write replaces type and data but keeps the name as first written.
    ASSERT_EQ(Set(key, u"SZ", REG_DWORD, dword), ERROR_SUCCESS);
    std::u16string name;
    DWORD type = 0;
    ASSERT_EQ(plat::RegEnumValue(key, 0, &name, &type, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(name, u"Sz");
    EXPECT_EQ(type, REG_DWORD);
}

TEST_F(RegistryTest, QueryValueExReportsSizesAndShortBuffers)
{
    RegKey key = CreateKey(u"Software\\Test");
    const std::vector<BYTE> text = Sz(u"abcdef");
    ASSERT_EQ(Set(key, u"Text", REG_SZ, text), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    ASSERT_EQ(plat::RegQueryValueEx(key, u"Text", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, text.size());
    EXPECT_EQ(type, REG_SZ);

    BYTE small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    size = sizeof small;
    EXPECT_EQ(plat::RegQueryValueEx(key, u"Text", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, text.size());
    EXPECT_EQ(small[0], 0xEE); // nothing written

    std::vector<BYTE> big(64, 0xEE);
    size = static_cast<DWORD>(big.size());
    ASSERT_EQ(plat::RegQueryValueEx(key, u"Text", nullptr, big.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, text.size());
    EXPECT_TRUE(std::equal(text.begin(), text.end(), big.begin()));

    EXPECT_EQ(plat::RegQueryValueEx(key, u"Missing", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::RegQueryValueEx(key, u"Text", &type, big.data(), nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, HandlesAllowOnlyWhatTheyWereOpenedFor)
{
    CreateKey(u"Software\\Test\\Child");
    RegKey reader;
    ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, u"Software\\Test", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(Set(reader, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegDeleteValue(reader, u"V"), ERROR_ACCESS_DENIED);
    RegKey sub;
    EXPECT_EQ(sub.Create(reader, u"New", KEY_ALL_ACCESS), ERROR_ACCESS_DENIED);
    EXPECT_EQ(sub.Create(reader, u"Child", KEY_ALL_ACCESS), ERROR_SUCCESS); // exists: no right needed

    RegKey writer;
    ASSERT_EQ(writer.Open(HKEY_LOCAL_MACHINE, u"Software\\Test", KEY_SET_VALUE), ERROR_SUCCESS);
    EXPECT_EQ(Set(writer, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    DWORD size = 0;
    std::u16string name;
    EXPECT_EQ(plat::RegQueryValueEx(writer, u"V", nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegEnumKeyEx(writer, 0, &name), ERROR_ACCESS_DENIED);
    int fd = ::eventfd(0, EFD_CLOEXEC);
    EXPECT_EQ(plat::RegNotifyChangeKeyValue(writer, false, REG_NOTIFY_CHANGE_LAST_SET, fd), ERROR_ACCESS_DENIED);
    ::close(fd);
}

TEST_F(RegistryTest, DeletingKeysAndValues)
{
    RegKey parent = CreateKey(u"Software\\Test");
    RegKey child = CreateKey(u"Software\\Test\\Child\\Grandchild");
    ASSERT_EQ(Set(child, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);

    EXPECT_EQ(plat::RegDeleteKey(parent, u"Child"), ERROR_ACCESS_DENIED); // has a sub-key
    EXPECT_EQ(plat::RegDeleteKey(parent, u"Nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::RegDeleteValue(parent, u"Nothing"), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(plat::RegDeleteKey(parent, u"child\\GRANDCHILD"), ERROR_SUCCESS);
    // A handle to a deleted key answers as Windows does.
    EXPECT_EQ(Set(child, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_KEY_DELETED);
    DWORD size = 0;
    EXPECT_EQ(plat::RegQueryValueEx(child, u"V", nullptr, nullptr, &size), ERROR_KEY_DELETED);

    CreateKey(u"Software\\Test\\Child\\A\\B");
    ASSERT_EQ(Set(parent, u"Own", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegDeleteTree(parent, u""), ERROR_SUCCESS); // empties, keeps the key
    std::u16string name;
    EXPECT_EQ(plat::RegEnumKeyEx(parent, 0, &name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(plat::RegEnumValue(parent, 0, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegKey gone;
    EXPECT_EQ(gone.Open(HKEY_LOCAL_MACHINE, u"Software\\Test\\Child\\A", KEY_READ), ERROR_FILE_NOT_FOUND);

    CreateKey(u"Software\\Test\\X\\Y");
    ASSERT_EQ(plat::RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Test"), ERROR_SUCCESS);
    EXPECT_EQ(gone.Open(HKEY_LOCAL_MACHINE, u"Software\\Test", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationOrderAndEnd)
{
    RegKey key = CreateKey(u"Software\\Enum");
    for (const char16_t* sub : {u"beta", u"Alpha", u"gamma"}) {
        RegKey child;
        ASSERT_EQ(child.Create(key, sub, KEY_READ), ERROR_SUCCESS);
    }
    for (const char16_t* value : {u"z", u"a", u"m"}) ASSERT_EQ(Set(key, value, REG_BINARY, {1}), ERROR_SUCCESS);

    std::vector<std::u16string> keys, values;
    std::u16string name;
    for (DWORD i = 0; plat::RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) keys.push_back(name);
    for (DWORD i = 0; plat::RegEnumValue(key, i, &name, nullptr, nullptr) == ERROR_SUCCESS; ++i) values.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"m"}));
    EXPECT_EQ(plat::RegEnumKeyEx(key, 3, &name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, BadHandlesAreRefused)
{
    HKEY raw = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\H", 0, KEY_ALL_ACCESS, &raw, nullptr), 0);
    EXPECT_EQ(plat::RegCloseKey(raw), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegCloseKey(raw), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Set(raw, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_INVALID_HANDLE);
    EXPECT_EQ(plat::RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(plat::RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\H", 1, KEY_ALL_ACCESS, &raw, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(RegistryTest, InjectedFailuresComeOnceAndChangeNothing)
{
    RegKey key = CreateKey(u"Software\\Quorlan\\KestrovaQX");
    plat::RegInjectFailure(plat::RegOp::Set, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Set(key, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);
    DWORD size = 0;
    EXPECT_EQ(plat::RegQueryValueEx(key, u"V", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Set(key, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);

    // Only keys whose path matches, for as long as asked.
    plat::RegInjectFailure(plat::RegOp::Open, ERROR_ACCESS_DENIED, u"quorlan\\kestrovaqx", -1);
    RegKey other;
    EXPECT_EQ(other.Open(HKEY_LOCAL_MACHINE, u"Software", KEY_READ), ERROR_SUCCESS);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(other.Open(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_READ), ERROR_ACCESS_DENIED);
    plat::RegClearInjectedFailures();
    EXPECT_EQ(other.Open(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_READ), ERROR_SUCCESS);

    plat::RegInjectFailure(plat::RegOp::Create, ERROR_DISK_FULL);
    EXPECT_EQ(other.Create(HKEY_LOCAL_MACHINE, u"Software\\New", KEY_READ), ERROR_DISK_FULL);
    EXPECT_EQ(other.Open(HKEY_LOCAL_MACHINE, u"Software\\New", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, HivesTakeTheirModesFromTheStateTable)
{
    // An earlier run left the machine hive and its log writable by all.
    ASSERT_EQ(::mkdir((m_root.Path() + "/registry").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((m_root.Path() + "/registry").c_str(), 0777), 0);
    for (const char* suffix : {"", "-wal"}) {
        const std::string path = plat::RegHivePath() + suffix;
        std::ofstream{path};
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    }
    CreateKey(u"Software\\Test");
    RegKey user;
    ASSERT_EQ(user.Create(HKEY_CURRENT_USER, u"Software\\Test", KEY_ALL_ACCESS), ERROR_SUCCESS);
    // The machine hive is read by every session's programs, a user's own by that user.
    const struct {
        std::string path;
        mode_t mode;
    } cases[] = {
        {m_root.Path() + "/registry", 0755},
        {plat::RegHivePath(), 0644},
        {plat::RegHivePath() + "-wal", 0644},
        {plat::RegHivePath() + "-shm", 0644},
        {m_root.Path() + "/Users/" + plat::StateUserName(::geteuid()) + "/registry", 0700},
        {plat::RegUserHivePath(), 0600},
        {plat::RegUserHivePath() + "-wal", 0600},
    };
    for (const auto& c : cases) {
        struct stat st{};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
    EXPECT_EQ(plat::RegHivePath(), m_root.Path() + "/registry/registry.db");
    // The machine hive's own HKEY_CURRENT_USER is not the user's.
    RegKey machine;
    EXPECT_EQ(machine.Open(HKEY_LOCAL_MACHINE, u"Software\\Test", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(user.Open(HKEY_CURRENT_USER, u"Software\\Test", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(user.Open(HKEY_CURRENT_USER, u"Software\\Other", KEY_READ), ERROR_FILE_NOT_FOUND);
}

// SQLite opens the hive and its side files by name; whatever else stands in their
// place is refused before it does, and nothing outside the state root is touched.
TEST_F(RegistryTest, HiveAndItsSideFilesMustBePlainFiles)
{
    HostileFiles hostile;
    const std::string hive = plat::RegHivePath();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        for (Hostile kind : plat::testing::kHostileButSize) {
            SCOPED_TRACE(std::string("registry.db") + suffix + ": " + HostileName(kind));
            hostile.Put(hive + suffix, kind);
            RegKey key;
            EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software", KEY_READ), ERROR_REGISTRY_IO_FAILED);
            EXPECT_TRUE(hostile.StillThere(hive + suffix, kind));
            EXPECT_TRUE(hostile.OutsideUntouched());
            std::filesystem::remove_all(hive + suffix);
        }
    }
    // With the place cleared the hive opens.
    CreateKey(u"Software\\Test");
}

// The machine's settings: a hive or side file another user owns (and could have
// planted) is refused and left where it is.
TEST_F(RegistryTest, AHiveOrSideFileOfAnotherUserIsRefused)
{
    const std::string hive = plat::RegHivePath();
    ASSERT_EQ(::mkdir((m_root.Path() + "/registry").c_str(), 0700), 0);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        SCOPED_TRACE(std::string("registry.db") + suffix);
        const std::string path = hive + suffix;
        std::ofstream{path};
        if (!HostileFiles::GiveToAnotherUser(path)) GTEST_SKIP() << "needs root to give a file away";
        RegKey key;
        EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software", KEY_READ), ERROR_ACCESS_DENIED);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, HostileFiles::kAnotherUser);
        std::filesystem::remove(path);
    }
    CreateKey(u"Software\\Test");
}

// --- Change notification ------------------------------------------------------------

class EventFd {
public:
    EventFd() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() { ::close(m_fd); }
    int Get() const { return m_fd; }
    // Waits (bounded, for a slow machine) and consumes the signal.
    bool WaitSignalled(int timeoutMs = static_cast<int>(plat::testing::kHangGuard.count())) const
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        std::uint64_t v = 0;
        return ::read(m_fd, &v, sizeof v) == sizeof v;
    }
    bool IsSignalled() const { return WaitSignalled(0); }

private:
    int m_fd;
};

int RunWriter(const std::vector<std::string>& args, bool wait = true, pid_t* pidOut = nullptr)
{
    std::vector<char*> argv;
    std::string path = HIVE_WRITER_PATH;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    if (pidOut) *pidOut = pid;
    if (!wait) return 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RegistryTest, NotificationFiresOnceForItsKeyOnly)
{
    RegKey watched = CreateKey(u"Software\\Quorlan\\KestrovaQX");
    RegKey unrelated = CreateKey(u"Software\\Other");
    EventFd quiet, fired, sentinel;
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(unrelated, false, REG_NOTIFY_CHANGE_LAST_SET, quiet.Get()), 0);
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(watched, false, REG_NOTIFY_CHANGE_LAST_SET, fired.Get()), 0);

    ASSERT_EQ(Set(watched, u"LogLevel", REG_DWORD, {3, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_TRUE(fired.WaitSignalled());
    EXPECT_FALSE(quiet.IsSignalled()); // looked at in the same round, before the other

    // One-shot: the next change signals nothing until armed again.
    ASSERT_EQ(Set(watched, u"LogLevel", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(watched, false, REG_NOTIFY_CHANGE_LAST_SET, sentinel.Get()), 0);
    ASSERT_EQ(Set(watched, u"LogLevel", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_TRUE(sentinel.WaitSignalled());
    EXPECT_FALSE(fired.IsSignalled());
}

TEST_F(RegistryTest, NotificationFiltersAndSubtrees)
{
    RegKey key = CreateKey(u"Software\\Watch");
    RegKey child = CreateKey(u"Software\\Watch\\Child");
    EventFd valuesOnly, namesOnly, subtree, sentinel;
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(key, false, REG_NOTIFY_CHANGE_LAST_SET, valuesOnly.Get()), 0);
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(key, false, REG_NOTIFY_CHANGE_NAME, namesOnly.Get()), 0);
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(key, true, REG_NOTIFY_CHANGE_LAST_SET, subtree.Get()), 0);
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(child, false, REG_NOTIFY_CHANGE_LAST_SET, sentinel.Get()), 0);

    ASSERT_EQ(Set(child, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_TRUE(sentinel.WaitSignalled());
    EXPECT_TRUE(subtree.WaitSignalled());
    EXPECT_FALSE(valuesOnly.IsSignalled());
    EXPECT_FALSE(namesOnly.IsSignalled());

    RegKey added = CreateKey(u"Software\\Watch\\Added");
    EXPECT_TRUE(namesOnly.WaitSignalled());
    EXPECT_FALSE(valuesOnly.IsSignalled());

    // Deleting the watched key always signals.
    EventFd deleted;
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(child, false, REG_NOTIFY_CHANGE_LAST_SET, deleted.Get()), 0);
    ASSERT_EQ(plat::RegDeleteKey(key, u"Child"), ERROR_SUCCESS);
    EXPECT_TRUE(deleted.WaitSignalled());
}

TEST_F(RegistryTest, NotificationSurvivesTheCallersFdAndEndsWithTheHandle)
{
    RegKey key = CreateKey(u"Software\\Watch");
    auto* closedEarly = new EventFd;
    EventFd kept, sentinel;
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(key, false, REG_NOTIFY_CHANGE_LAST_SET, closedEarly->Get()), 0);
    delete closedEarly; // the registration holds its own duplicate
    {
        RegKey second;
        ASSERT_EQ(second.Open(HKEY_LOCAL_MACHINE, u"Software\\Watch", KEY_NOTIFY), 0);
        ASSERT_EQ(plat::RegNotifyChangeKeyValue(second, false, REG_NOTIFY_CHANGE_LAST_SET, kept.Get()), 0);
    } // closed: disarmed
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(key, false, REG_NOTIFY_CHANGE_LAST_SET, sentinel.Get()), 0);
    ASSERT_EQ(Set(key, u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_TRUE(sentinel.WaitSignalled());
    EXPECT_FALSE(kept.IsSignalled());
}

TEST_F(RegistryTest, NotificationSeesAnotherProcess)
{
    RegKey key = CreateKey(u"Software\\Quorlan\\KestrovaQX");
    EventFd changed;
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(key, true, REG_NOTIFY_CHANGE_LAST_SET, changed.Get()), 0);
    ASSERT_EQ(RunWriter({"set", "Software\\Quorlan\\KestrovaQX", "InstallDir", "/opt/kestrova"}), 0);
    EXPECT_TRUE(changed.WaitSignalled());

    std::vector<BYTE> data;
    ASSERT_EQ(plat::RegQueryValueBytes(key, u"InstallDir", nullptr, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz(u"/opt/kestrova"));
}

TEST_F(RegistryTest, HiveSurvivesAKilledWriter)
{
    RegKey key = CreateKey(u"Software\\Churn");
    pid_t pid = 0;
    ASSERT_EQ(RunWriter({"churn", "Software\\Churn"}, false, &pid), 0);
    // The writer never ends by itself: it goes however the test ends.
    struct Writer {
        pid_t pid;
        void Kill()
        {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = 0;
        }
        ~Writer() { Kill(); }
    } writer{pid};

    // Let it write a good number of rounds, then kill it wherever it is. The whole
    // wait has a deadline: notifications that keep coming while the rounds do not
    // fail the test instead of holding it for ever.
    EventFd changed;
    DWORD rounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + plat::testing::kHangGuard;
    while (rounds < 40) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer got to round " << rounds << " only";
        ASSERT_EQ(plat::RegNotifyChangeKeyValue(key, false, REG_NOTIFY_CHANGE_LAST_SET, changed.Get()), 0);
        std::vector<BYTE> data;
        if (plat::RegQueryValueBytes(key, u"Rounds", nullptr, &data) == ERROR_SUCCESS && data.size() == 4)
            std::memcpy(&rounds, data.data(), 4);
        if (rounds < 40) {
            ASSERT_TRUE(changed.WaitSignalled());
        }
    }
    writer.Kill();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(plat::RegHivePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);

    // The last committed blob is whole.
    std::vector<BYTE> blob;
    ASSERT_EQ(plat::RegQueryValueBytes(key, u"Blob", nullptr, &blob), ERROR_SUCCESS);
    ASSERT_EQ(blob.size(), 64u * 1024);
    std::uint32_t round = 0;
    std::memcpy(&round, blob.data(), 4);
    EXPECT_GE(round, 40u);
    for (std::size_t i = 4; i < blob.size(); ++i)
        ASSERT_EQ(blob[i], static_cast<BYTE>(round & 0xFF)) << "torn at byte " << i;

    // And the hive still takes writes.
    EXPECT_EQ(Set(key, u"After", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
}

} // namespace
