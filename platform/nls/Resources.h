#pragma once
// String resources of modules. A module is the program or one of its libraries;
// its string table is compiled in (generated at build time from a "<name>.strings"
// text file, see cmake/StringTable.cmake). A satellite for a culture is a data
// file in the same text form, never code: it is read, never loaded and run.
//
// Where a module's file lies decides where its satellites are looked for: the
// program is /proc/self/exe, a library's table is taken to be a file of the
// library's name beside the program, a satellite is its own file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/WinTypes.h"
#include "platform/nls/StringTableText.h"

namespace plat {

// One entry of a generated table.
struct StringResource {
    std::uint32_t id;
    const char16_t* text;
    std::size_t length;
};

class ResourceModule {
public:
    // A table compiled into the program or a library.
    ResourceModule(std::string name, const StringResource* strings, std::size_t count);
    // A table read at run time (a satellite file), or made by a test.
    ResourceModule(std::string name, const std::vector<StringTableEntry>& strings, std::u16string filePath = {});
    ResourceModule(const ResourceModule&) = delete;
    ResourceModule& operator=(const ResourceModule&) = delete;

    const std::string& Name() const noexcept { return m_name; }
    // The file the table was read from; empty for a compiled-in table.
    const std::u16string& FilePath() const noexcept { return m_filePath; }
    // nullptr when the table has no string of that id.
    const std::u16string* Find(std::uint32_t id) const noexcept;

private:
    std::string m_name;
    std::u16string m_filePath;
    std::unordered_map<std::uint32_t, std::u16string> m_strings;
};

using ModuleHandle = const ResourceModule*;

// Called by the generated table of a program (see cmake/StringTable.cmake) during
// static initialisation; the getter is asked on first use.
bool RegisterProgramModule(ModuleHandle (*getter)()) noexcept;

// The running program's module (GetModuleHandle(NULL)): its registered table, or an
// empty table named after the program when it has none.
ModuleHandle GetProgramModule();

// The full path of the module's file; 0 with the last error set on failure, else
// the length of the path.
DWORD GetModuleFileName(ModuleHandle module, std::u16string& path);

// Reads a satellite string file (see StringTableText.h). The table stays loaded for
// the life of the process; loading the same path again gives the same handle.
// nullptr with the last error set: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED..., or ERROR_BAD_FORMAT for a malformed or oversized file.
ModuleHandle LoadStringLibrary(const std::u16string& path);

// Copies the string of that id into the buffer: at most size - 1 units, never half
// a surrogate pair, then a terminating 0. Returns the units copied. 0 with the last
// error ERROR_RESOURCE_NAME_NOT_FOUND when the module has no such string, or
// ERROR_INVALID_PARAMETER for a null module, a null buffer or a size below 1. An
// empty string gives 0 with the last error 0.
int LoadString(ModuleHandle module, std::uint32_t id, char16_t* buffer, int size);

// Largest satellite file accepted.
inline constexpr std::size_t kMaxStringFileBytes = 4u << 20;

namespace testing {
// Makes GetModuleFileName report this path for the module ("" removes it).
void SetModuleFileName(ModuleHandle module, const std::u16string& path);
// Makes every GetModuleFileName fail with the code (0 stops it).
void FailGetModuleFileName(DWORD code);
// Forgets file-name overrides and the injected failure (loaded satellites stay).
void ResetResources();
} // namespace testing

} // namespace plat
