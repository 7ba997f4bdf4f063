#include "common/ErrorReporting.h"
#include "common/HeldErrorLines.h"

#include <cstring>
#include <vector>

#include "common/QXLog.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace {

// The lines of this thread's CHeldErrorLines; null when none lives.
thread_local std::vector<std::u16string>* t_held = nullptr;

void LogLine(const std::u16string& line) noexcept
{
    if (t_held != nullptr) {
        try {
            t_held->push_back(line);
            return;
        } catch (...) {
        }
    }
    qxlog::Log(QXGetGlobalLogger(), qxlog::Error(), u"{0:%s}", line);
}

std::u16string OSErrorLine(const CSourceLocation& loc, std::uint32_t code, const std::u16string& text)
{
    return text + u". \"" + GetSystemErrorText(code) + u"\" (" + UIntToString(code) + u"); Called from " +
           loc.ToString();
}

std::u16string HResultLine(const CSourceLocation& loc, std::int32_t hr, const std::u16string& text)
{
    return u"Failure HRESULT=" + HexToString(static_cast<std::uint32_t>(hr)) + u"; \"" + text + u"\"; at " +
           loc.ToString();
}

std::u16string Formatted(std::u16string_view format, FormatArgs args)
{
    return CStringFormatter::Shared().FormatVNoThrow(format, args);
}

std::string TrimFunction(const char* function)
{
    std::string f = function ? function : "";
    auto paren = f.find('(');
    if (paren == std::string::npos) return f;
    std::string head = f.substr(0, paren);
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '<') ++depth;
        else if (head[i] == '>') --depth;
        else if (head[i] == ' ' && depth == 0) start = i + 1;
    }
    return head.substr(start);
}

} // namespace

std::string CSourceLocation::ToStringA() const
{
    const char* name = file ? file : "";
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    return TrimFunction(function) + "; line " + std::to_string(line) + "; " + name;
}

std::u16string CSourceLocation::ToString() const { return plat::AnsiToUtf16(ToStringA()); }

std::u16string COSException::GetErrorText() const { return GetSystemErrorText(static_cast<std::uint32_t>(m_code)); }

std::u16string GetSystemErrorText(std::uint32_t code)
{
    std::u16string text = plat::SystemMessageText(code);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\r' || text.back() == u'\n' || text.back() == u'\t')) {
        text.pop_back();
    }
    return text.empty() ? std::u16string(u"No Error Text Available") : text;
}

namespace qxerr {

void ThrowSanityFailureV(const CSourceLocation& loc, std::u16string_view format, FormatArgs args)
{
    LogLine(u"Failed sanity test \"" + Formatted(format, args) + u"\"; tested at " + loc.ToString());
    throw CQuorlanException();
}

void ThrowOSErrorV(const CSourceLocation& loc, std::uint32_t code, std::u16string_view format, FormatArgs args)
{
    if (code == 0) return;
    LogLine(OSErrorLine(loc, code, Formatted(format, args)));
    throw COSException(static_cast<std::int32_t>(code));
}

void LogOSErrorV(const CSourceLocation& loc, std::uint32_t code, std::u16string_view format, FormatArgs args) noexcept
{
    try {
        LogLine(OSErrorLine(loc, code, Formatted(format, args)));
    } catch (...) {
    }
}

void ThrowHResultV(const CSourceLocation& loc, std::int32_t hr, std::u16string_view format, FormatArgs args)
{
    LogLine(HResultLine(loc, hr, Formatted(format, args)));
    throw COSException(hr);
}

void LogHResultV(const CSourceLocation& loc, std::int32_t hr, std::u16string_view format, FormatArgs args) noexcept
{
    try {
        LogLine(HResultLine(loc, hr, Formatted(format, args)));
    } catch (...) {
    }
}

void LogCaughtExceptionV(const CSourceLocation& loc, const std::exception* caught, std::u16string_view format,
                         FormatArgs args, bool hasFormat) noexcept
{
    try {
        if (hasFormat) LogLine(Formatted(format, args));
        const char* what = caught ? caught->what() : nullptr;
        std::string type = (what && *what) ? what : "UNKNWON";
        LogLine(u"Caught an exception of type " + plat::AnsiToUtf16(type) + u"; caught at " + loc.ToString());
    } catch (...) {
    }
}

} // namespace qxerr

void ThrowSanityFailureA(const CSourceLocation& loc, const char* message)
{
    qxerr::ThrowSanityFailureV(loc, plat::AnsiToUtf16(message ? message : ""), {});
}

void ThrowOSErrorA(const CSourceLocation& loc, std::uint32_t code, const char* failedCall)
{
    if (code == 0) return;
    qxerr::ThrowOSErrorV(loc, code, plat::AnsiToUtf16(failedCall ? failedCall : ""), {});
}

void LogOSErrorA(const CSourceLocation& loc, std::uint32_t code, const char* failedCall) noexcept
{
    if (code == 0) return;
    try {
        std::string line = std::string("Call to ") + (failedCall ? failedCall : "") + " failed with \"" +
                           plat::Utf16ToAnsi(GetSystemErrorText(code)) + "\" (" +
                           std::to_string(static_cast<std::int32_t>(code)) + "); Called from " + loc.ToStringA();
        LogLine(plat::AnsiToUtf16(line));
    } catch (...) {
    }
}

void ThrowHResultA(const CSourceLocation& loc, std::int32_t hr, const char* message)
{
    qxerr::ThrowHResultV(loc, hr, plat::AnsiToUtf16(message ? message : ""), {});
}

void LogHResultA(const CSourceLocation& loc, std::int32_t hr, const char* message) noexcept
{
    if (hr == 0) return;
    try {
        qxerr::LogHResultV(loc, hr, plat::AnsiToUtf16(message ? message : ""), {});
    } catch (...) {
    }
}

void ThrowCRTError(const CSourceLocation& loc, const char* failedCall, int errorNumber)
{
    char buffer[260];
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    std::string line = std::string("Call to ") + (failedCall ? failedCall : "") + " failed with \"" + text + "\" (" +
                       std::to_string(errorNumber) + "); Called from " + loc.ToStringA();
    LogLine(plat::AnsiToUtf16(line));
    throw COSException(errorNumber);
}

void LogCaughtException(const CSourceLocation& loc, const std::exception* caught) noexcept
{
    qxerr::LogCaughtExceptionV(loc, caught, {}, {}, false);
}

void LogCaughtExceptionA(const CSourceLocation& loc, const std::exception* caught, const char* message) noexcept
{
    try {
        if (message) LogLine(plat::AnsiToUtf16(message));
    } catch (...) {
    }
    qxerr::LogCaughtExceptionV(loc, caught, {}, {}, false);
}

namespace {
thread_local std::vector<std::u16string> t_heldLines;
} // namespace

CHeldErrorLines::CHeldErrorLines() noexcept
{
    t_heldLines.clear();
    t_held = &t_heldLines;
}

CHeldErrorLines::~CHeldErrorLines()
{
    t_held = nullptr;
    t_heldLines.clear();
}

void CHeldErrorLines::Log() noexcept
{
    t_held = nullptr;
    for (const std::u16string& line : t_heldLines) LogLine(line);
    t_heldLines.clear();
}

std::size_t CHeldErrorLines::Count() const noexcept { return t_heldLines.size(); }
