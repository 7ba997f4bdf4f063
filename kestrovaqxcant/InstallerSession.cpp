#include "kestrovaqxcant/InstallerSession.h"

#include <cstdarg>

namespace kestrovaqxcant {

InstallerSession::InstallerSession(std::optional<std::string> customActionData, std::FILE* out)
    : m_customActionData(std::move(customActionData)), m_out(out)
{
}

void InstallerSession::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.pop_back();
        m_output += text;
        if (m_out) {
            std::fputs(text.c_str(), m_out);
            std::fflush(m_out);
        }
    }
    va_end(again);
}

} // namespace kestrovaqxcant
