#include "platform/nls/Resources.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace plat {

ResourceModule::ResourceModule(std::string name, const StringResource* strings, std::size_t count)
    : m_name(std::move(name))
{
    for (std::size_t i = 0; i < count; ++i) m_strings.emplace(strings[i].id, std::u16string(strings[i].text, strings[i].length));
}

ResourceModule::ResourceModule(std::string name, const std::vector<StringTableEntry>& strings, std::u16string filePath)
    : m_name(std::move(name)), m_filePath(std::move(filePath))
{
    for (const auto& e : strings) m_strings.emplace(e.id, e.text);
}

const std::u16string* ResourceModule::Find(std::uint32_t id) const noexcept
{
    auto it = m_strings.find(id);
    return it == m_strings.end() ? nullptr : &it->second;
}

namespace {

std::atomic<ModuleHandle (*)()> g_programGetter{nullptr};

struct ResourceState {
    std::mutex mutex;
    std::map<ModuleHandle, std::u16string> fileNames;
    DWORD failFileName = 0;
    std::map<std::u16string, std::unique_ptr<ResourceModule>> satellites;
};

ResourceState& State()
{
    static ResourceState state;
    return state;
}

// The program's path, or empty with the last error set.
std::string ProgramPath()
{
    std::string path(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
        SetLastErrorFromErrno(n < 0 ? errno : ENAMETOOLONG);
        return {};
    }
    path.resize(static_cast<std::size_t>(n));
    return path;
}

std::string BaseName(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool RegisterProgramModule(ModuleHandle (*getter)()) noexcept
{
    g_programGetter.store(getter);
    return true;
}

ModuleHandle GetProgramModule()
{
    if (auto getter = g_programGetter.load()) return getter();
    static const ResourceModule empty(BaseName(ProgramPath()), nullptr, 0);
    return &empty;
}

DWORD GetModuleFileName(ModuleHandle module, std::u16string& path)
{
    path.clear();
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    {
        auto& state = State();
        std::lock_guard lock(state.mutex);
        if (state.failFileName != 0) {
            SetLastError(state.failFileName);
            return 0;
        }
        auto it = state.fileNames.find(module);
        if (it != state.fileNames.end()) path = it->second;
    }
    if (path.empty()) path = module->FilePath();
    if (path.empty()) {
        std::string program = ProgramPath();
        if (program.empty()) return 0;
        if (module != GetProgramModule()) {
            // A library's table is taken to lie beside the program under its own name.
            program = program.substr(0, program.find_last_of('/') + 1) + module->Name();
        }
        path = Utf8ToUtf16(program);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

ModuleHandle LoadStringLibrary(const std::u16string& path)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    if (auto it = state.satellites.find(path); it != state.satellites.end()) return it->second.get();

    const std::string file = Utf16ToUtf8(path);
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxStringFileBytes) {
        SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_BAD_FORMAT);
        return nullptr;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        SetLastErrorFromErrno(errno ? errno : EACCES);
        return nullptr;
    }
    std::string bytes;
    bytes.resize(kMaxStringFileBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) {
        SetLastError(ERROR_READ_FAULT);
        return nullptr;
    }
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxStringFileBytes) {
        SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    std::vector<StringTableEntry> entries;
    std::string error;
    if (!ParseStringTable(bytes, entries, error)) {
        SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    auto module = std::make_unique<ResourceModule>(BaseName(file), entries, path);
    ModuleHandle handle = module.get();
    state.satellites.emplace(path, std::move(module));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

int LoadString(ModuleHandle module, std::uint32_t id, char16_t* buffer, int size)
{
    if (module == nullptr || buffer == nullptr || size < 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string* text = module->Find(id);
    if (text == nullptr) {
        buffer[0] = u'\0';
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    std::u16string_view cut = CutToUnits(*text, static_cast<std::size_t>(size - 1));
    cut.copy(buffer, cut.size());
    buffer[cut.size()] = u'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<int>(cut.size());
}

namespace testing {

void SetModuleFileName(ModuleHandle module, const std::u16string& path)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    if (path.empty())
        state.fileNames.erase(module);
    else
        state.fileNames[module] = path;
}

void FailGetModuleFileName(DWORD code)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.failFileName = code;
}

void ResetResources()
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.fileNames.clear();
    state.failFileName = 0;
}

} // namespace testing

} // namespace plat
