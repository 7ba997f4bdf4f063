#include "kestrovaqx/config/LegacySettingsReaders.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/LoggerManager.h"
#include "common/QXLog.h"
#include "common/RegistryHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "kestrovaqx/config/tests/TestHelpers.h"

namespace {

constexpr FILETIME kTicksPerDay = 864000000000ull;

class LegacySettingsReadersTest : public configtest::ServiceKeyTest {
protected:
    static void SetRaw(HKEY key, std::u16string_view name, DWORD type, std::vector<BYTE> bytes)
    {
        ASSERT_EQ(plat::RegSetValueEx(key, name, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
    }
    static std::vector<BYTE> Bytes(FILETIME value)
    {
        std::vector<BYTE> bytes;
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
        return bytes;
    }
};

TEST_F(LegacySettingsReadersTest, MonitorSettingsNeedTheirKeyAndId)
{
    EXPECT_EQ(ReadMonitorSettingsFromRegistry(m_service), nullptr);
    plat::RegKey sub = SubKey(u"MonitorSettings");
    SetRegistryDWORD(sub, u"Enabled", 1);
    SetRegistryDWORD(sub, u"SendLogsToServer", 1);
    EXPECT_EQ(ReadMonitorSettingsFromRegistry(m_service), nullptr);

    // The id alone: everything off, sending at 00:00:00.
    SetRegistryDWORD(sub, u"MonitorId", 42);
    ASSERT_EQ(plat::RegDeleteValue(sub, u"Enabled"), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegDeleteValue(sub, u"SendLogsToServer"), ERROR_SUCCESS);
    auto settings = ReadMonitorSettingsFromRegistry(m_service);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->GetId(), 42);
    EXPECT_FALSE(settings->IsEnabled());
    EXPECT_FALSE(settings->GetSendDataToServer());
    EXPECT_FALSE(settings->GetCollectUserActivityData());
    EXPECT_FALSE(settings->IsHourlyDetail());
    EXPECT_EQ(settings->GetMaxSendDataOffset(), 0);
    FILETIME time = 1;
    settings->GetSendDataTime(time);
    FILETIME midnight = 0;
    ASSERT_TRUE(TimeOfDayToFileTime(0, 0, 0, midnight));
    EXPECT_EQ(time, midnight);
}

TEST_F(LegacySettingsReadersTest, MonitorSettingsTakeEveryValue)
{
    plat::RegKey sub = SubKey(u"MonitorSettings");
    SetRegistryDWORD(sub, u"MonitorId", -7);
    FILETIME sendTime = 0;
    ASSERT_TRUE(TimeOfDayToFileTime(13, 30, 15, sendTime));
    SetRaw(sub, u"SendLogsTime", REG_BINARY, Bytes(sendTime + 19876 * kTicksPerDay)); // the date is dropped
    SetRegistryDWORD(sub, u"Enabled", 1);
    SetRegistryDWORD(sub, u"SendLogsToServer", 0);
    SetRegistryDWORD(sub, u"EnableUserActivity", 5);
    SetRaw(sub, u"EnableHourlyDetail", REG_BINARY, {1, 0, 0, 0}); // the type is not checked

    auto settings = ReadMonitorSettingsFromRegistry(m_service);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->GetId(), -7);
    EXPECT_TRUE(settings->IsEnabled());
    EXPECT_FALSE(settings->GetSendDataToServer());
    EXPECT_TRUE(settings->GetCollectUserActivityData());
    EXPECT_TRUE(settings->IsHourlyDetail());
    FILETIME time = 0;
    settings->GetSendDataTime(time);
    EXPECT_EQ(time, sendTime);

    // A send time that is not eight bytes is no send time.
    SetRaw(sub, u"SendLogsTime", REG_BINARY, {1, 2, 3});
    settings = ReadMonitorSettingsFromRegistry(m_service);
    ASSERT_NE(settings, nullptr);
    settings->GetSendDataTime(time);
    FILETIME midnight = 0;
    ASSERT_TRUE(TimeOfDayToFileTime(0, 0, 0, midnight));
    EXPECT_EQ(time, midnight);
}

TEST_F(LegacySettingsReadersTest, TraceLogSettingsTakeTheLoggingManagersValues)
{
    CLoggerManager logging;
    auto root = log4cxx::Logger::getRootLogger();
    const auto rootLevel = root->getLevel();
    logging.SetLogSettings(3, 200000, 7); // an unset manager still sets the root level
    EXPECT_EQ(ReadTraceLogSettingsFromRegistry(m_service, logging), nullptr);
    plat::RegKey sub = SubKey(u"TraceLogSettings");
    SetRegistryDWORD(sub, u"Level", 0); // not a value of the legacy form
    EXPECT_EQ(ReadTraceLogSettingsFromRegistry(m_service, logging), nullptr);

    SetRegistryDWORD(sub, u"TraceLogId", 12);
    auto settings = ReadTraceLogSettingsFromRegistry(m_service, logging);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->GetId(), 12);
    EXPECT_EQ(settings->GetLevel(), 3);
    EXPECT_EQ(settings->GetLogSizeLimit(), 200000);
    EXPECT_EQ(settings->GetLogCountLimit(), 7);

    // The process's manager: its defaults, not those of the settings class (count 0).
    settings = ReadTraceLogSettingsFromRegistry(m_service);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->GetLevel(), 2);
    EXPECT_EQ(settings->GetLogSizeLimit(), 1048576);
    EXPECT_EQ(settings->GetLogCountLimit(), 5);

    // And the settings go back to the manager as the server's would.
    TraceLogSettingsRecord record;
    settings->SetLevel(1);
    settings->SetLogCountLimit(2);
    logging.ApplyTraceLogSettings(settings->GetRecord(record));
    std::int32_t level = 0, size = 0, count = 0;
    logging.GetLogSettings(level, size, count);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(size, 1048576);
    EXPECT_EQ(count, 2);
    root->setLevel(rootLevel);
}

} // namespace
