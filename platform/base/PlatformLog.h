#pragma once
// The platform layer's one log: what a stand-in refuses or skips (a state folder
// of another owner, a refused hook module) goes here as one UTF-8 line. A program
// with a logger installs a sink at start-up; without one, lines go to standard
// error, their control characters escaped. The sink is a plain function, read
// atomically, so it may be set while other threads log; a program sets it once,
// before its threads start.
#include <string_view>

namespace plat {

enum class PlatformLogLevel { Debug, Info, Warning, Error };

using PlatformLogSink = void (*)(PlatformLogLevel level, std::string_view line);

// nullptr restores standard error.
void SetPlatformLogSink(PlatformLogSink sink) noexcept;

// Hands the line to the sink; never throws, whatever the sink does.
void PlatformLog(PlatformLogLevel level, std::string_view line) noexcept;

} // namespace plat
