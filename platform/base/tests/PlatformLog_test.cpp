#include "platform/base/PlatformLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

std::string g_kept;

TEST(PlatformLog, GoesToTheSinkElseToStandardErrorAndNeverThrows)
{
    plat::SetPlatformLogSink([](plat::PlatformLogLevel level, std::string_view line) {
        g_kept = std::to_string(static_cast<int>(level)) + " " + std::string(line);
    });
    plat::PlatformLog(plat::PlatformLogLevel::Error, "Refused /r/x: mode 0777");
    EXPECT_EQ(g_kept, "3 Refused /r/x: mode 0777");

    plat::SetPlatformLogSink([](plat::PlatformLogLevel, std::string_view) { throw std::runtime_error("sink"); });
    EXPECT_NO_THROW(plat::PlatformLog(plat::PlatformLogLevel::Warning, "lost"));

    // Without a sink: the line and its newline on descriptor 2, what it names
    // unable to start another.
    plat::SetPlatformLogSink(nullptr);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(::fileno(file), STDERR_FILENO), STDERR_FILENO);
    plat::PlatformLog(plat::PlatformLogLevel::Info, "Refused /r/y\nz: a link");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    char text[64] = {};
    const ssize_t got = ::pread(::fileno(file), text, sizeof text - 1, 0);
    std::fclose(file);
    EXPECT_EQ(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0), "Refused /r/y\\nz: a link\n");
}

} // namespace
