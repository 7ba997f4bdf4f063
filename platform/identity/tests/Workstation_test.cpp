#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/base/Text.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/Workstation.h"

using namespace plat::sec;

TEST(Workstation, TheUserIsTheProcessesOwnAccountInTheLocalDomain)
{
    WKSTA_USER_INFO_1 info;
    ASSERT_EQ(NetWkstaUserGetInfo(nullptr, 1, &info), NERR_Success);
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(info.wkui1_username, plat::Utf8ToUtf16(self->pw_name));
    EXPECT_EQ(info.wkui1_logon_domain, LocalDomainName());

    EXPECT_EQ(NetWkstaUserGetInfo(nullptr, 0, &info), ERROR_INVALID_LEVEL);
    testhooks::InjectNetWkstaUserGetInfoFailure(5);
    EXPECT_EQ(NetWkstaUserGetInfo(nullptr, 1, &info), 5u);
    testhooks::InjectNetWkstaUserGetInfoFailure(0);
    EXPECT_EQ(NetWkstaUserGetInfo(nullptr, 1, &info), NERR_Success);
}
