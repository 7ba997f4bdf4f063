#pragma once
// Helpers shared by the configuration's tests.
#include <gtest/gtest.h>

#include <string_view>

#include "common/testsupport/StateRoot.h"
#include "platform/registry/Registry.h"

namespace configtest {

// A fresh state root with the service's registry key created in it.
class ServiceKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_service.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS),
                  ERROR_SUCCESS);
    }
    plat::RegKey SubKey(std::u16string_view name)
    {
        plat::RegKey key;
        EXPECT_EQ(key.Create(m_service, name, KEY_ALL_ACCESS), ERROR_SUCCESS);
        return key;
    }

    testsupport::ScopedStateRoot m_root;
    plat::RegKey m_service;
};

} // namespace configtest
