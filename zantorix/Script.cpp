#include "zantorix/Script.h"

#include <string_view>

#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/config/ProtectedAppSettings.h"
#include "platform/base/Text.h"
#include "platform/files/CheckedFile.h"

namespace {

bool IsPlainFileName(std::u16string_view name) noexcept
{
    return name.find_first_of(std::u16string_view(u"/\\\0", 3)) == std::u16string_view::npos &&
           name.find(u"..") == std::u16string_view::npos;
}

} // namespace

bool CScript::LoadTextFromFile(const std::u16string& path)
{
    plat::files::CheckedFile file = plat::files::CheckedFile::OpenForRead(ToUtf8(path), kMaxScriptFileBytes);
    if (!file) {
        if (file.Fault() == plat::files::CheckedFault::TooLarge) {
            Log(qxlog::Error(), u"Could not load script text from file '{0:%s}' -- larger than {1:%u} bytes", path,
                static_cast<std::uint32_t>(kMaxScriptFileBytes));
        } else {
            Log(qxlog::Error(), u"Could not load script text from file '{0:%s}' ({1:%s})", path, file.Reason());
        }
        return false;
    }
    std::string bytes;
    if (const DWORD error = file.ReadAll(bytes); error != ERROR_SUCCESS) {
        LogOSError(QX_HERE, error, u"Could not load script text from file '{0:%s}'", path);
        return false;
    }
    // The text ends at the first NUL, as a zero-terminated conversion would end it.
    const std::string_view content(bytes.data(), bytes.find('\0') == std::string::npos ? bytes.size() : bytes.find('\0'));
    m_text = plat::Utf8ToUtf16(content);
    return true;
}

bool CScript::LoadTextFromDirectory(const std::u16string& folder)
{
    if (!IsPlainFileName(m_name)) {
        Log(qxlog::Error(), u"Could not load script text: '{0:%s}' is not a plain file name", m_name);
        return false;
    }
    return LoadTextFromFile(JoinPath(folder, m_name));
}

bool CScript::ShouldRun(void*) { return true; }

bool CScript::operator==(const CScript& other) const
{
    return m_language == other.m_language && plat::EqualsNoCase(m_name, other.m_name) &&
           plat::EqualsNoCase(m_text, other.m_text);
}

CScript::ScriptLanguageEnum ScriptLanguageFromSettings(std::int32_t configured) noexcept
{
    switch (configured) {
    case CProtectedAppSettings::JavaScript: return CScript::JScript;
    case CProtectedAppSettings::VisualBasic: return CScript::VBScript;
    default: return CScript::NoLanguage;
    }
}
