#include "platform/com/Security.h"

#include <gtest/gtest.h>

#include "platform/base/WinError.h"

namespace {

TEST(ComSecurity, RecordedOnceUntilReset)
{
    plat::ComResetSecurity();
    int descriptor = 0;
    EXPECT_EQ(E_INVALIDARG, plat::CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr));
    EXPECT_FALSE(plat::ComRecordedSecurity().initialized);
    ASSERT_EQ(S_OK, plat::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr));
    const plat::ComSecuritySettings recorded = plat::ComRecordedSecurity();
    EXPECT_TRUE(recorded.initialized);
    EXPECT_EQ(-1, recorded.authnServices);
    EXPECT_EQ(RPC_C_AUTHN_LEVEL_PKT, recorded.authnLevel);
    EXPECT_EQ(RPC_C_IMP_LEVEL_IMPERSONATE, recorded.impLevel);
    EXPECT_EQ(RPC_E_TOO_LATE, plat::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr));
    EXPECT_EQ(RPC_C_AUTHN_LEVEL_PKT, plat::ComRecordedSecurity().authnLevel);

    plat::ComResetSecurity();
    plat::ComInjectSecurityFailure(E_OUTOFMEMORY);
    EXPECT_EQ(E_OUTOFMEMORY, plat::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr));
    EXPECT_FALSE(plat::ComRecordedSecurity().initialized);
    EXPECT_EQ(S_OK, plat::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr));
    plat::ComResetSecurity();
}

} // namespace
