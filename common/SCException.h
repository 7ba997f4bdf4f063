#pragma once
// The exception of the scheduler's task kinds. It has no base class and is thrown
// and caught by value; its message is kept in place (at most 511 UTF-16 units,
// longer texts are cut without splitting a surrogate pair), so copying it never
// allocates or throws.
#include <string>
#include <string_view>

class CSCException {
public:
    static constexpr std::size_t kMaxMessage = 511;

    // A null text gives an empty message.
    explicit CSCException(const char16_t* message) noexcept;
    explicit CSCException(std::u16string_view message) noexcept;

    const char16_t* GetMessage() const noexcept { return m_message; }

private:
    void Assign(std::u16string_view message) noexcept;

    char16_t m_message[kMaxMessage + 1];
};
