#include "platform/shell/ShellFolders.h"

#include <gtest/gtest.h>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

TEST(ShellFolders, LocalAppDataLiesBelowTheStateRoot)
{
    plat::testing::TempStateRoot root;
    std::u16string path;
    ASSERT_EQ(plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &path), S_OK);
    const std::string utf8 = plat::Utf16ToUtf8(path);
    EXPECT_EQ(utf8.rfind(root.Path() + "/Users/", 0), 0u) << utf8;
    EXPECT_EQ(utf8.substr(utf8.size() - 14), "/AppData/Local");

    EXPECT_EQ(plat::SHGetFolderPath(0x0005, &path), E_INVALIDARG);
    plat::ShellInjectFailure(E_FAIL);
    EXPECT_EQ(plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &path), E_FAIL);
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &path), S_OK);
}

} // namespace
