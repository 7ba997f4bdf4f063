#pragma once
// The system's exception family. The objects carry little: the text of a failure
// goes to the log at the raise site (see ErrorReporting.h).
#include <cstdint>
#include <exception>
#include <string>

class CQuorlanException : public std::exception {
public:
    ~CQuorlanException() override = default;
    const char* what() const noexcept override { return "CQuorlanException"; }
};

// A failure with one code: a Win32 error, an HRESULT or a run-time error number.
class COSException : public CQuorlanException {
public:
    explicit COSException(std::int32_t code) noexcept : m_code(code) {}
    ~COSException() override = default;
    const char* what() const noexcept override { return "COSException"; }
    std::int32_t GetCode() const noexcept { return m_code; }
    std::u16string GetErrorText() const;

private:
    std::int32_t m_code;
};

// Failures of the string formatter, the culture helper and resource strings.
class CIntlHelperException : public CQuorlanException {
public:
    CIntlHelperException(std::u16string message, std::int32_t code) : m_message(std::move(message)), m_code(code) {}
    ~CIntlHelperException() override = default;
    const char* what() const noexcept override { return "CIntlHelperException"; }
    const std::u16string& GetMessage() const noexcept { return m_message; }
    std::int32_t GetCode() const noexcept { return m_code; }

private:
    std::u16string m_message;
    std::int32_t m_code;
};

// Codes of CIntlHelperException.
inline constexpr std::int32_t kIntlMutexFailed = 2;
inline constexpr std::int32_t kIntlResourceMissing = 4;
inline constexpr std::int32_t kIntlModuleNameFailed = 5;
inline constexpr std::int32_t kIntlNullBuffer = 6;
inline constexpr std::int32_t kIntlBadFormat = 8;
inline constexpr std::int32_t kIntlBadStringArgument = 11;
