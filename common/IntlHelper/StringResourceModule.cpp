#include "common/IntlHelper/StringResourceModule.h"

#include "common/ErrorReporting.h"
#include "common/IntlHelper/IntlHelperError.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

CStringResourceModule::CStringResourceModule(plat::ModuleHandle module, const CStringFormatter* formatter,
                                             std::u16string localeFolder, std::u16string baseName)
    : m_module(module), m_baseName(std::move(baseName)), m_localeFolder(std::move(localeFolder)),
      m_formatter(formatter ? formatter : &CStringFormatter::Shared())
{
}

void CStringResourceModule::Load()
{
    std::lock_guard lock(m_mutex);
    if (m_loaded) return;

    std::u16string fileName;
    if (plat::GetModuleFileName(m_module, fileName) == 0)
        ThrowIntlHelperException(QX_HERE, u"Could not get module file name", kIntlModuleNameFailed);

    const std::size_t slash = fileName.find_last_of(u'/');
    if (m_baseName.empty()) {
        m_baseName = slash == std::u16string::npos ? fileName : fileName.substr(slash + 1);
        const std::size_t dot = m_baseName.find_last_of(u'.');
        if (dot != std::u16string::npos) m_baseName.erase(dot);
    }
    const std::u16string folder = slash == std::u16string::npos ? std::u16string() : fileName.substr(0, slash);

    if (!m_localeFolder.empty()) {
        const std::u16string path = JoinPath(JoinPath(folder, m_localeFolder), m_baseName + u".strings");
        m_stringModule = plat::LoadStringLibrary(path);
        if (m_stringModule != nullptr) {
            Log(qxlog::Info(), u"Resource strings are taken from '{0:%s}'", path);
        } else {
            const DWORD error = plat::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                Log(qxlog::Debug(), u"No resource strings for this locale at '{0:%s}'", path);
            else
                Log(qxlog::Warn(), u"Resource strings of '{0:%s}' cannot be used ({1:%s}); using the built-in strings",
                    path, GetSystemErrorText(error));
        }
    }
    if (m_stringModule == nullptr) m_stringModule = m_module;
    m_loaded = true;
}

plat::ModuleHandle CStringResourceModule::GetStringModule() const
{
    std::lock_guard lock(m_mutex);
    return m_stringModule;
}

void CStringResourceModule::LoadStringBuffer(std::uint32_t id, char16_t* buffer, std::size_t size)
{
    Load();
    if (buffer == nullptr) ThrowIntlHelperException(QX_HERE, u"Null argument received for szBuf", kIntlNullBuffer);
    if (size == 0) return;
    const int bufferSize = static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF));
    if (plat::LoadString(GetStringModule(), id, buffer, bufferSize) == 0) {
        const DWORD error = plat::GetLastError();
        if (error == ERROR_SUCCESS) return; // an empty string
        const std::u16string text = GetSystemErrorText(error);
        const std::u16string_view cut = plat::CutToUnits(text, size - 1);
        cut.copy(buffer, cut.size());
        buffer[cut.size()] = u'\0';
    }
}

std::u16string CStringResourceModule::GetString(std::uint32_t id)
{
    std::u16string buffer(kResourceStringBufferSize, u'\0');
    LoadStringBuffer(id, buffer.data(), buffer.size());
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    return buffer;
}

std::u16string CStringResourceModule::FormatString(std::uint32_t id, FormatArgs args)
{
    return m_formatter->FormatV(GetString(id), args);
}
