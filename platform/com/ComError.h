#pragma once
// _com_error: the exception of the COM support helpers, carrying one HRESULT.
#include <exception>
#include <string>

#include "platform/base/WinError.h"

namespace plat {

class _com_error : public std::exception {
public:
    explicit _com_error(HRESULT hr) noexcept : m_hr(hr) {}
    HRESULT Error() const noexcept { return m_hr; }
    const char* what() const noexcept override { return "_com_error"; }
    // The system's text for the HRESULT (empty when it has none).
    std::u16string ErrorMessage() const { return SystemMessageText(static_cast<std::uint32_t>(m_hr)); }

private:
    HRESULT m_hr;
};

} // namespace plat
