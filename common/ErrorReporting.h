#pragma once
// Raise and log helpers. Each one composes one line (the caller's text, the system
// text of a code, the raise site) and logs it at ERROR on the global logger before
// it throws, so the log shows every failure even when a caller swallows it.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "common/QuorlanException.h"
#include "common/SourceLocation.h"
#include "common/StringFormatter.h"

// The system's text for a Win32 error or HRESULT, or "No Error Text Available".
std::u16string GetSystemErrorText(std::uint32_t code);

namespace qxerr {
[[noreturn]] void ThrowSanityFailureV(const CSourceLocation& loc, std::u16string_view format, FormatArgs args);
void ThrowOSErrorV(const CSourceLocation& loc, std::uint32_t code, std::u16string_view format, FormatArgs args);
void LogOSErrorV(const CSourceLocation& loc, std::uint32_t code, std::u16string_view format, FormatArgs args) noexcept;
[[noreturn]] void ThrowHResultV(const CSourceLocation& loc, std::int32_t hr, std::u16string_view format, FormatArgs args);
void LogHResultV(const CSourceLocation& loc, std::int32_t hr, std::u16string_view format, FormatArgs args) noexcept;
void LogCaughtExceptionV(const CSourceLocation& loc, const std::exception* caught, std::u16string_view format,
                         FormatArgs args, bool hasFormat) noexcept;
} // namespace qxerr

#define QXERR_ARGS(args)                                   \
    const FormatArg qxList[] = {FormatArg(args)..., FormatArg(0)}; \
    const FormatArgs qxArgs(qxList, sizeof...(args))

template <class... A>
[[noreturn]] void ThrowSanityFailure(const CSourceLocation& loc, std::u16string_view format, const A&... args)
{
    QXERR_ARGS(args);
    qxerr::ThrowSanityFailureV(loc, format, qxArgs);
}
[[noreturn]] void ThrowSanityFailureA(const CSourceLocation& loc, const char* message);

// Code 0 returns at once and logs nothing.
template <class... A>
void ThrowOSError(const CSourceLocation& loc, std::uint32_t code, std::u16string_view format, const A&... args)
{
    if (code == 0) return;
    QXERR_ARGS(args);
    qxerr::ThrowOSErrorV(loc, code, format, qxArgs);
}
void ThrowOSErrorA(const CSourceLocation& loc, std::uint32_t code, const char* failedCall);

// Logs the ThrowOSError line, for code 0 too.
template <class... A>
void LogOSError(const CSourceLocation& loc, std::uint32_t code, std::u16string_view format, const A&... args) noexcept
{
    QXERR_ARGS(args);
    qxerr::LogOSErrorV(loc, code, format, qxArgs);
}
void LogOSErrorA(const CSourceLocation& loc, std::uint32_t code, const char* failedCall) noexcept;

template <class... A>
[[noreturn]] void ThrowHResult(const CSourceLocation& loc, std::int32_t hr, std::u16string_view format, const A&... args)
{
    QXERR_ARGS(args);
    qxerr::ThrowHResultV(loc, hr, format, qxArgs);
}
[[noreturn]] void ThrowHResultA(const CSourceLocation& loc, std::int32_t hr, const char* message);

template <class... A>
void LogHResult(const CSourceLocation& loc, std::int32_t hr, std::u16string_view format, const A&... args) noexcept
{
    QXERR_ARGS(args);
    qxerr::LogHResultV(loc, hr, format, qxArgs);
}
// Does nothing for 0.
void LogHResultA(const CSourceLocation& loc, std::int32_t hr, const char* message) noexcept;

// A failed run-time library call (errno).
[[noreturn]] void ThrowCRTError(const CSourceLocation& loc, const char* failedCall, int errorNumber);

// In a catch block: logs the optional text, then "Caught an exception of type ...".
// Pass nullptr for a catch of anything.
void LogCaughtException(const CSourceLocation& loc, const std::exception* caught) noexcept;
template <class... A>
void LogCaughtException(const CSourceLocation& loc, const std::exception* caught, std::u16string_view format,
                        const A&... args) noexcept
{
    QXERR_ARGS(args);
    qxerr::LogCaughtExceptionV(loc, caught, format, qxArgs, true);
}
void LogCaughtExceptionA(const CSourceLocation& loc, const std::exception* caught, const char* message = nullptr) noexcept;

#undef QXERR_ARGS
