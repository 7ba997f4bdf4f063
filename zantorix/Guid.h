#pragma once
// The GUID value of a document store and of the information file's records.
// Its text form is the RPC form: lower case, no braces, 36 characters.
#include <string>
#include <string_view>

#include "platform/com/Guid.h"

class CGuid {
public:
    // A new GUID; a failing generator raises "Could not generate guid".
    CGuid();
    explicit CGuid(const GUID& guid) noexcept : m_guid(guid), m_valid(true) {}
    // The first 36 characters, in either case, without braces; anything else
    // raises "Could not init guid from string" with the parser's status as an
    // HRESULT.
    explicit CGuid(std::u16string_view text);

    const GUID& Get() const noexcept { return m_guid; }
    bool IsValid() const noexcept { return m_valid; }
    std::u16string ToString() const { return plat::UuidToString(m_guid); }

    friend bool operator==(const CGuid&, const CGuid&) = default;

private:
    GUID m_guid;
    bool m_valid = false;
};
