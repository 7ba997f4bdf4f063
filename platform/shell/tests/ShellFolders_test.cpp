#include "platform/shell/ShellFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

TEST(ShellFolders, UserFoldersLieInOneUserFolderBelowTheStateRoot)
{
    plat::testing::TempStateRoot root;
    std::u16string local, documents;
    ASSERT_EQ(plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &local), S_OK);
    ASSERT_EQ(plat::SHGetFolderPath(CSIDL_PERSONAL, &documents), S_OK);
    const std::string localUtf8 = plat::Utf16ToUtf8(local);
    const std::string documentsUtf8 = plat::Utf16ToUtf8(documents);
    const std::string users = root.Path() + "/Users/";
    ASSERT_EQ(localUtf8.rfind(users, 0), 0u) << localUtf8;
    const std::string userFolder = localUtf8.substr(0, localUtf8.find('/', users.size()));
    EXPECT_GT(userFolder.size(), users.size());
    EXPECT_EQ(localUtf8, userFolder + "/AppData/Local");
    EXPECT_EQ(documentsUtf8, userFolder + "/Documents");
    // The user's folder is there with the table's modes, so a caller that makes
    // its folders below it leaves "Users/" open to the other users.
    struct stat st {};
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ASSERT_EQ(::stat(userFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    std::u16string path;
    EXPECT_EQ(plat::SHGetFolderPath(0x001a, &path), E_INVALIDARG); // roaming application data
    plat::ShellInjectFailure(E_FAIL);
    EXPECT_EQ(plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &path), E_FAIL);
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &path), S_OK);
}

} // namespace
