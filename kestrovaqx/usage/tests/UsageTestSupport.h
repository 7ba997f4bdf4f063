#pragma once
// Shared by the usage tests: a fixed random source, a fake activity monitor, and
// a fixture with a fresh state root, central European local time on a manual
// clock, and the service key with adaptive profiles enabled.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/monitoring/UserActivityMonitor.h"
#include "kestrovaqx/usage/UsagePolicy.h"
#include "platform/base/Clock.h"
#include "platform/taskscheduler/TaskScheduler.h"

namespace usagetest {

class FixedRandom final : public plat::IRandom {
public:
    explicit FixedRandom(std::uint32_t value = 0) : m_value(value) {}
    std::uint32_t Next() override { return m_value; }

private:
    std::uint32_t m_value;
};

// Delivers notices with its own lock held, as the monitor's data lock is. When
// told to, a removal first delivers one more notice from another thread and waits
// for it, as a notice already under way would have to finish.
class FakeMonitor final : public IUserActivityMonitor {
public:
    std::uint32_t AddListener(std::shared_ptr<IUserActivityListener> listener) override
    {
        std::lock_guard lock(m_mutex);
        m_listeners[m_next] = std::move(listener);
        return m_next++;
    }
    void RemoveListener(std::uint32_t id) override
    {
        if (noticeDuringRemoval) {
            std::thread notice([this] { Notify(); });
            notice.join();
        }
        std::lock_guard lock(m_mutex);
        m_listeners.erase(id);
    }
    void Notify(int times = 1)
    {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < times; ++i)
            for (auto& [id, listener] : m_listeners) {
                listener->OnUserActivity();
                ++m_delivered;
            }
    }
    int Delivered()
    {
        std::lock_guard lock(m_mutex);
        return m_delivered;
    }
    std::size_t Count()
    {
        std::lock_guard lock(m_mutex);
        return m_listeners.size();
    }

    bool noticeDuringRemoval = false;

private:
    std::mutex m_mutex;
    std::map<std::uint32_t, std::shared_ptr<IUserActivityListener>> m_listeners;
    std::uint32_t m_next = 1;
    int m_delivered = 0;
};

using testsupport::LocalFileTime;

// A day whose slots are 0 but for the ones given.
inline UsageVec Day(std::initializer_list<std::pair<int, std::uint16_t>> slots)
{
    UsageVec day;
    for (auto [slot, value] : slots) day.slots[static_cast<std::size_t>(slot)] = value;
    return day;
}

class UsageFixture : public ::testing::Test {
protected:
    UsageFixture()
    {
        EXPECT_EQ(m_service.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
        SetRegistryDWORD(m_service, u"EnableAdaptiveProfiles", 1);
        m_properties.Load(u"KestrovaQX");
        ClientConfigMgrCollaborators c;
        c.properties = &m_properties;
        c.reloadLogSettings = [] {};
        c.loginUser = [] { return std::u16string(); };
        m_config = std::make_unique<CClientConfigMgr>(c);
        m_dataDir = ToUtf8(m_properties.GetDataDir());
    }

    std::unique_ptr<UsagePolicy> MakePolicy()
    {
        UsagePolicyCollaborators c;
        c.config = m_config.get();
        c.monitor = &m_monitor;
        c.clock = &m_clock;
        c.random = &m_random;
        c.dataDir = m_properties.GetDataDir();
        c.startChanger = [this] { ++m_changerStarts; };
        return std::make_unique<UsagePolicy>(c);
    }

    std::string DataFile(const char* name) const { return m_dataDir + "/" + name; }
    bool Exists(const char* name) const { return std::filesystem::exists(DataFile(name)); }
    std::string Read(const char* name) const
    {
        std::ifstream in(DataFile(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Write(const char* name, const std::string& text) const
    {
        std::ofstream(DataFile(name), std::ios::binary) << text;
    }
    std::vector<UsageVec> History() const
    {
        std::vector<UsageVec> records;
        const std::string text = Read("usage.txt");
        CUsageTextReader reader(text);
        UsageVec record;
        while (reader.Read(record)) records.push_back(record);
        return records;
    }

    testsupport::ScopedTimeZone m_tz{testsupport::kCentralEuropeTZ};
    testsupport::ScopedStateRoot m_root;
    testsupport::ScopedLogCapture m_log;
    plat::ManualClock m_clock{LocalFileTime(2026, 3, 10, 10, 0, 30)};
    FixedRandom m_random;
    FakeMonitor m_monitor;
    plat::RegKey m_service;
    CPropertyService m_properties;
    std::unique_ptr<CClientConfigMgr> m_config;
    std::string m_dataDir;
    int m_changerStarts = 0;
};

} // namespace usagetest
