#pragma once
// Security identifiers: a revision, a 48-bit identifier authority and up to 15
// 32-bit sub-authorities (S-1-5-21-...).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/base/WinTypes.h"

namespace plat::sec {

inline constexpr BYTE SID_REVISION = 1;
inline constexpr std::size_t SID_MAX_SUB_AUTHORITIES = 15;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6] = {}; // most significant byte first
    friend bool operator==(const SID_IDENTIFIER_AUTHORITY&, const SID_IDENTIFIER_AUTHORITY&) = default;
};

class Sid {
public:
    Sid() = default; // revision 0: not a valid SID
    Sid(const SID_IDENTIFIER_AUTHORITY& authority, std::vector<DWORD> subAuthorities, BYTE revision = SID_REVISION)
        : m_revision(revision), m_authority(authority), m_sub(std::move(subAuthorities))
    {
    }
    // An authority given as its 48-bit value.
    static Sid Make(std::uint64_t authority, std::initializer_list<DWORD> subAuthorities);

    BYTE Revision() const noexcept { return m_revision; }
    const SID_IDENTIFIER_AUTHORITY& Authority() const noexcept { return m_authority; }
    const std::vector<DWORD>& SubAuthorities() const noexcept { return m_sub; }

    friend bool operator==(const Sid&, const Sid&) = default;

private:
    BYTE m_revision = 0;
    SID_IDENTIFIER_AUTHORITY m_authority;
    std::vector<DWORD> m_sub;
};

// Revision 1 and at most 15 sub-authorities; false for null.
bool IsValidSid(const Sid* sid) noexcept;

// Well-known SIDs.
Sid EveryoneSid();                         // S-1-1-0
Sid LocalSid();                            // S-1-2-0
Sid InteractiveSid();                      // S-1-5-4
Sid LogonSid(DWORD high, DWORD low);       // S-1-5-5-high-low
Sid AuthenticatedUsersSid();               // S-1-5-11
Sid LocalSystemSid();                      // S-1-5-18
Sid BuiltinAdministratorsSid();            // S-1-5-32-544
Sid BuiltinUsersSid();                     // S-1-5-32-545
Sid UnixUserSid(std::uint32_t uid);        // S-1-22-1-uid, a Linux account
// A domain account S-1-5-21-a-b-c-rid.
Sid AccountSid(DWORD a, DWORD b, DWORD c, DWORD rid);

// S-1-5-5-x-y: authority 5, three sub-authorities, the first 5.
bool IsLogonSid(const Sid& sid) noexcept;

} // namespace plat::sec
