#include "platform/base/PlatformLog.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/Text.h"

namespace plat {
namespace {

// Constant-initialised, so a library's constructor may log before this file's
// dynamic initialisation.
constinit std::atomic<PlatformLogSink> g_sink{nullptr};

void WriteToStandardError(std::string_view line)
{
    // One write per line, so lines of several threads never interleave; what
    // the line names (a file, a module) never starts another.
    std::string text = EscapeControlCharacters(line);
    text.push_back('\n');
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace

void SetPlatformLogSink(PlatformLogSink sink) noexcept { g_sink.store(sink, std::memory_order_release); }

void PlatformLog(PlatformLogLevel level, std::string_view line) noexcept
{
    try {
        if (const PlatformLogSink sink = g_sink.load(std::memory_order_acquire))
            sink(level, line);
        else
            WriteToStandardError(line);
    } catch (...) {
    }
}

} // namespace plat
