// What a session's user (uid 65534 here) may do with the registry: read the
// machine hive and hear of its changes, never change it, and keep its own
// HKEY_CURRENT_USER. Each helper test (RegistryAsNobody, no fixture) runs as that
// user through RunAsUid; its parent (RegistryUsers) sets up and checks as root.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

using plat::RegKey;

constexpr char16_t kServiceKey[] = u"Software\\Quorlan\\KestrovaQX";
constexpr char16_t kAppId[] = u"AppID\\{344AD753-6BAF-4EE2-9FF5-CDE4A77913CA}";
constexpr uid_t kNobody = 65534;
// How long a child waits for a change notice before it gives up (a failure, not a
// pace: the notice comes at once).
constexpr int kNoticeTimeoutMs = static_cast<int>(plat::testing::kHangGuard.count());

std::vector<BYTE> Dword(DWORD v)
{
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

DWORD ReadDword(HKEY root, std::u16string_view path, std::u16string_view name, LONG* error)
{
    RegKey key;
    *error = key.Open(root, path, KEY_QUERY_VALUE);
    if (*error != ERROR_SUCCESS) return 0;
    std::vector<BYTE> data;
    DWORD type = 0;
    *error = plat::RegQueryValueBytes(key, name, &type, &data);
    if (*error != ERROR_SUCCESS || data.size() != 4) return 0;
    return data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
}

LONG WriteDword(HKEY root, std::u16string_view path, std::u16string_view name, DWORD value)
{
    RegKey key;
    if (LONG e = key.Create(root, path, KEY_ALL_ACCESS)) return e;
    const auto bytes = Dword(value);
    return plat::RegSetValueEx(key, name, REG_DWORD, bytes.data(), static_cast<DWORD>(bytes.size()));
}

class RegistryUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(WriteDword(HKEY_LOCAL_MACHINE, kServiceKey, u"Level", 1), ERROR_SUCCESS);
        ASSERT_EQ(WriteDword(HKEY_CLASSES_ROOT, kAppId, u"Flag", 7), ERROR_SUCCESS);
    }

    plat::testing::TempStateRoot m_root;
};

TEST(RegistryAsNobody, DISABLED_ReadsTheMachineHiveAndHearsItsChanges)
{
    LONG e = 0;
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kServiceKey, u"Level", &e), 1u);
    EXPECT_EQ(e, ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(HKEY_CLASSES_ROOT, kAppId, u"Flag", &e), 7u);
    RegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kServiceKey, KEY_READ), ERROR_SUCCESS);
    const int notice = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_EQ(plat::RegNotifyChangeKeyValue(key, false, REG_NOTIFY_CHANGE_LAST_SET, notice), ERROR_SUCCESS);
    ASSERT_EQ(::write(3, "r", 1), 1); // armed: root may write now
    pollfd fd{notice, POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, kNoticeTimeoutMs), 1);
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kServiceKey, u"Level", &e), 2u);
    ::close(notice);
}

TEST_F(RegistryUsers, AUserReadsTheMachineHiveAndHearsRootsWrites)
{
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child =
        plat::testing::StartAsUid(kNobody, "RegistryAsNobody.DISABLED_ReadsTheMachineHiveAndHearsItsChanges", {}, ready[1]);
    ::close(ready[1]);
    char byte = 0;
    const bool armed = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (armed) {
        EXPECT_EQ(WriteDword(HKEY_LOCAL_MACHINE, kServiceKey, u"Level", 2), ERROR_SUCCESS);
    }
    EXPECT_EQ(plat::testing::WaitForTestProcess(child), 0);
    EXPECT_TRUE(armed);
}

TEST(RegistryAsNobody, DISABLED_ChangesNothingOfTheMachine)
{
    RegKey key;
    for (REGSAM access : {KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_WRITE, KEY_ALL_ACCESS}) {
        EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, kServiceKey, access), ERROR_ACCESS_DENIED) << access;
        EXPECT_FALSE(key);
    }
    // Creating is refused at the open, an existing key or a new one, in either root.
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, kServiceKey, KEY_READ), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\New", KEY_ALL_ACCESS), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key.Create(HKEY_CLASSES_ROOT, u"AppID\\New", KEY_ALL_ACCESS), ERROR_ACCESS_DENIED);
    const auto bytes = Dword(9);
    EXPECT_EQ(plat::RegSetValueEx(HKEY_LOCAL_MACHINE, u"Level", REG_DWORD, bytes.data(), 4), ERROR_ACCESS_DENIED);
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kServiceKey, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegSetValueEx(key, u"Level", REG_DWORD, bytes.data(), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegDeleteValue(key, u"Level"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegDeleteKey(HKEY_LOCAL_MACHINE, kServiceKey), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegDeleteTree(HKEY_CLASSES_ROOT, u"AppID"), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryUsers, AUserChangesNothingOfTheMachine)
{
    EXPECT_EQ(plat::testing::RunAsUid(kNobody, "RegistryAsNobody.DISABLED_ChangesNothingOfTheMachine"), 0);
    LONG e = 0;
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, kServiceKey, u"Level", &e), 1u);
    EXPECT_EQ(ReadDword(HKEY_CLASSES_ROOT, kAppId, u"Flag", &e), 7u);
    RegKey key;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\New", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Open(HKEY_CLASSES_ROOT, u"AppID\\New", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryAsNobody, DISABLED_KeepsItsOwnCurrentUser)
{
    EXPECT_EQ(WriteDword(HKEY_CURRENT_USER, u"Software\\Quorlan", u"Mine", 5), ERROR_SUCCESS);
    LONG e = 0;
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, u"Software\\Quorlan", u"Mine", &e), 5u);
    EXPECT_EQ(e, ERROR_SUCCESS);
}

TEST_F(RegistryUsers, AUsersCurrentUserIsItsOwnHive)
{
    ASSERT_EQ(plat::EnsureStateFolderOwnedBy("Users/nobody", kNobody), ERROR_SUCCESS);
    EXPECT_EQ(plat::testing::RunAsUid(kNobody, "RegistryAsNobody.DISABLED_KeepsItsOwnCurrentUser"), 0);
    struct stat st{};
    ASSERT_EQ(::stat((m_root.Path() + "/Users/nobody/registry/user.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    LONG e = 0;
    ReadDword(HKEY_CURRENT_USER, u"Software\\Quorlan", u"Mine", &e);
    EXPECT_EQ(e, ERROR_FILE_NOT_FOUND); // root's own HKEY_CURRENT_USER
}

TEST(RegistryAsNobody, DISABLED_HasNoCurrentUserWithoutItsFolder)
{
    EXPECT_EQ(WriteDword(HKEY_CURRENT_USER, u"Software\\Quorlan", u"Mine", 5), ERROR_ACCESS_DENIED);
    LONG e = 0;
    ReadDword(HKEY_CURRENT_USER, u"Software", u"Mine", &e);
    EXPECT_EQ(e, ERROR_ACCESS_DENIED);
}

TEST_F(RegistryUsers, WithoutItsUsersFolderAUserHasNoCurrentUser)
{
    EXPECT_EQ(plat::testing::RunAsUid(kNobody, "RegistryAsNobody.DISABLED_HasNoCurrentUserWithoutItsFolder"), 0);
    EXPECT_NE(::access((m_root.Path() + "/Users/nobody").c_str(), F_OK), 0);
}

} // namespace
