#pragma once
#include <cstdint>
#include <string>

// Where an error was raised or logged. The caller fills it at the raise site,
// usually through QX_HERE.
struct CSourceLocation {
    const char* file;
    const char* function; // "Class::Method" (a compiler's full signature is trimmed to that)
    std::uint32_t line;

    // "Class::Method; line 42; File.cpp"
    std::string ToStringA() const;
    std::u16string ToString() const;
};

#define QX_HERE (CSourceLocation{__FILE__, __PRETTY_FUNCTION__, static_cast<std::uint32_t>(__LINE__)})
