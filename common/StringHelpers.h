#pragma once
// Small string and path helpers shared by the whole system.
#include <cstdint>
#include <string>
#include <string_view>

std::u16string IntToString(std::int32_t value);
std::u16string UIntToString(std::uint32_t value);
std::u16string Int64ToString(std::int64_t value);
std::u16string HexToString(std::uint32_t value); // "%#x"
std::string IntToStringA(std::int32_t value);

// Folder and name with exactly one '/' between them (paths are POSIX paths).
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name);
std::string JoinPath(std::string_view folder, std::string_view name);

// Creates the folder and every missing parent (new folders get the mode, owner-only
// by default). 0 when the folder exists afterwards, else -1.
int CreateDirectoryRecursive(const std::u16string& path, unsigned mode = 0700);
int CreateDirectoryRecursive(const std::string& path, unsigned mode = 0700);

// The one upper-casing used for matching names and patterns, in place.
void ToUpper(std::u16string& text);

// Conversions at the edges (UTF-8 for paths, files and logs).
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
