#pragma once
// Waiting for another process to write a file (a log line, a record), on inotify
// rather than on a polling sleep, so a test wakes when the file changes and gives
// up only at its bound.
#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// The file's whole text; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

// Waits, at most `bound`, until `done` holds for the file's text. The file's
// folder and that folder's parent may appear later: both are watched again on
// every wake. True when `done` held.
bool AwaitFile(const std::string& path, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds bound);

// Waits until the file holds `text`.
bool AwaitFileText(const std::string& path, const std::string& text, std::chrono::milliseconds bound);

} // namespace testsupport
