#pragma once
// The failure of a transport call as the message library raises it: the result
// code, the Winsock error beside it, and a text made from both.
#include <cstdint>
#include <string>

class CSException {
public:
    CSException(std::int32_t code, std::int32_t socketError);
    virtual ~CSException() = default;
    CSException(const CSException&) = default;
    CSException& operator=(const CSException&) = default;

    std::int32_t GetCode() const noexcept { return m_code; }
    std::int32_t GetSocketError() const noexcept { return m_socketError; }
    // At most 1024 characters.
    const std::u16string& GetText() const noexcept { return m_text; }

private:
    std::int32_t m_code;
    std::int32_t m_socketError;
    std::u16string m_text;
};
