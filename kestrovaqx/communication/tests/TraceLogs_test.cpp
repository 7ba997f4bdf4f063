#include "kestrovaqx/communication/TraceLogs.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <filesystem>
#include <fstream>

#include "common/LoggerManager.h"
#include "kestrovaqx/communication/tests/ProxyRig.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "platform/base/Text.h"

namespace {

using plat::Utf8ToUtf16;

constexpr std::size_t kMegabyte = 1048576;

class TraceLogs : public commtest::ProxyRig<> {
protected:
    // A file of `size` bytes counting up from `first`, under the state root.
    std::u16string LogFile(const std::string& name, std::size_t size, std::uint8_t first = 0)
    {
        const std::string path = root.Join(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i);
        std::ofstream(path, std::ios::binary) << bytes;
        return Utf8ToUtf16(path);
    }
};

TEST_F(TraceLogs, ThreeMegabyteFilesGoWholeCutAndLeftOut)
{
    const std::vector<std::u16string> paths = {LogFile("Logs/KestrovaQX.log", kMegabyte, 1),
                                               LogFile("Logs/KestrovaQX.log.1", kMegabyte, 2),
                                               LogFile("Logs/KestrovaQX.log.2", kMegabyte, 3)};
    const auto files = CollectTraceLogs(paths);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Path, paths[0]);
    EXPECT_EQ(files[0].Content.size(), kMegabyte);
    EXPECT_EQ(files[1].Path, paths[1]);
    EXPECT_EQ(2 * kTraceLogEntryOverhead + files[0].Content.size() + files[1].Content.size(), kTraceLogsLimit);
    // The cut file sends its first bytes.
    EXPECT_EQ(files[1].Content[0], 2);
    EXPECT_EQ(files[1].Content[300], static_cast<std::uint8_t>(2 + 300));

    // What the server receives.
    comm->Proxy().ClientTraceLogs(files);
    ASSERT_TRUE(server.AwaitFrames(1));
    const auto frame = server.Received()[0];
    ASSERT_EQ(frame.type, CClientTraceLogsMsg::kType);
    CClientTraceLogsMsg sent;
    sent.Deserialize(static_cast<std::int32_t>(frame.body.size()), frame.body.data());
    EXPECT_EQ(sent.Files, files);
}

TEST_F(TraceLogs, NoFileIsAddedWithTheEntrySizeOrLessLeft)
{
    const std::size_t fills = kTraceLogsLimit - kTraceLogEntryOverhead - 527;
    const auto files = CollectTraceLogs({LogFile("Logs/a.log", fills), LogFile("Logs/b.log", 10)});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Content.size(), fills);

    // An empty file still fits while more than its entry's size remains.
    const auto exact = CollectTraceLogs({LogFile("Logs/c.log", fills - 2), LogFile("Logs/d.log", 0)});
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_TRUE(exact[1].Content.empty());
}

TEST_F(TraceLogs, UnreadableFilesAndOverlongPathsAreSkipped)
{
    const std::u16string good = LogFile("Logs/KestrovaQX.log", 100);
    const std::string folder = root.Join("Logs/KestrovaQX.log.1");
    std::filesystem::create_directories(folder);
    const std::string link = root.Join("Logs/KestrovaQX.log.2");
    std::filesystem::create_symlink(plat::Utf16ToUtf8(good), link);
    const std::u16string overlong = LogFile("Logs/" + std::string(200, 'x') + "/" + std::string(100, 'y') + ".log", 10);
    ASSERT_GT(overlong.size(), 259u);

    const auto files = CollectTraceLogs({Utf8ToUtf16(folder), Utf8ToUtf16(link), Utf8ToUtf16(root.Join("gone.log")),
                                         overlong, good});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Path, good);
    for (const std::string& path : {folder, link, root.Join("gone.log"), plat::Utf16ToUtf8(overlong)})
        EXPECT_TRUE(capture->Contains("Could not read contents of trace log file '" + path + "'")) << path;
}

TEST_F(TraceLogs, LoggerLevelPairsApplyTheLevelTheTextNames)
{
    const log4cxx::LoggerPtr rootLogger = log4cxx::Logger::getRootLogger();
    const log4cxx::LevelPtr before = rootLogger->getLevel();
    CClientLoggingMsg msg;
    msg.Levels = {{u"debug", u""}, {u"verbose", u""}, {u"Warning", u"KestrovaQX.Test.Levels"}};
    Deliver(msg);
    EXPECT_EQ(CLoggerManager::GetInstance().GetLoggerLevel(u""), u"DEBUG");
    EXPECT_EQ(CLoggerManager::GetInstance().GetLoggerLevel(u"KestrovaQX.Test.Levels"), u"WARN");

    CClientLoggingMsg verbose;
    verbose.Levels = {{u"verbose", u"KestrovaQX.Test.Levels"}};
    Deliver(verbose);
    EXPECT_EQ(CLoggerManager::GetInstance().GetLoggerLevel(u"KestrovaQX.Test.Levels"), u"WARN");
    EXPECT_TRUE(server.Received().empty());
    rootLogger->setLevel(before);
}

} // namespace
