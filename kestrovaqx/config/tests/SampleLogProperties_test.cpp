// The service's sample log configuration (kestrovaqx/KestrovaQXLog.properties)
// works as shipped: file and system log, no fallback.
#include <gtest/gtest.h>

#include <log4cxx/logmanager.h>
#include <log4cxx/net/syslogappender.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/LoggerManager.h"
#include "common/PropertyService.h"
#include "common/QXLog.h"
#include "common/testsupport/StateRoot.h"
#include "platform/registry/Registry.h"

namespace fs = std::filesystem;

TEST(SampleLogProperties, GivesTheRollingFileAndTheSystemLogWithoutWarnings)
{
    testsupport::ScopedStateRoot root;
    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
    CPropertyService properties;
    properties.Load(u"KestrovaQX");
    const fs::path sample = fs::path(__FILE__).parent_path() / "../../KestrovaQXLog.properties";
    const std::string target = root.Join("Data/Config/KestrovaQXLog.properties");
    fs::copy_file(sample, target);
    ::chmod(target.c_str(), 0600);

    {
        CLoggerManager manager(&properties);
        manager.InitOnce(ModuleKestrovaQX, false);
        auto rootLogger = log4cxx::Logger::getRootLogger();
        auto file = log4cxx::cast<log4cxx::rolling::RollingFileAppender>(rootLogger->getAppender("KestrovaLogFile"));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->getFile(), root.Join("Logs/KestrovaQX.log"));
        auto system = log4cxx::cast<log4cxx::net::SyslogAppender>(rootLogger->getAppender("SystemLog"));
        ASSERT_TRUE(system);
        EXPECT_EQ(system->getThreshold(), log4cxx::Level::getError());

        std::ifstream in(root.Join("Logs/KestrovaQX.log"));
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("First Logging Message"), std::string::npos);
        EXPECT_EQ(text.str().find("WARN"), std::string::npos) << text.str();
        // Logged outside every trace scope: nothing where the context would be.
        EXPECT_NE(text.str().find(" INFO  KestrovaGlobal  - ====="), std::string::npos) << text.str();
    }
    log4cxx::LogManager::resetConfiguration();
    qxlog::SetEventLogAppender(nullptr);
    qxlog::EventLogger()->setLevel(log4cxx::Level::getError());
    qxlog::EventLogger()->setAdditivity(false);
    qxlog::SetLoggingInitialized(false);
}
