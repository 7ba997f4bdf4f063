#include "platform/identity/Sid.h"

namespace plat::sec {

Sid Sid::Make(std::uint64_t authority, std::initializer_list<DWORD> subAuthorities)
{
    SID_IDENTIFIER_AUTHORITY a;
    for (int i = 0; i < 6; ++i) a.Value[i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    return Sid(a, std::vector<DWORD>(subAuthorities));
}

bool IsValidSid(const Sid* sid) noexcept
{
    return sid != nullptr && sid->Revision() == SID_REVISION && sid->SubAuthorities().size() <= SID_MAX_SUB_AUTHORITIES;
}

Sid EveryoneSid() { return Sid::Make(1, {0}); }
Sid LocalSid() { return Sid::Make(2, {0}); }
Sid InteractiveSid() { return Sid::Make(5, {4}); }
Sid LogonSid(DWORD high, DWORD low) { return Sid::Make(5, {5, high, low}); }
Sid AuthenticatedUsersSid() { return Sid::Make(5, {11}); }
Sid LocalSystemSid() { return Sid::Make(5, {18}); }
Sid BuiltinAdministratorsSid() { return Sid::Make(5, {32, 544}); }
Sid BuiltinUsersSid() { return Sid::Make(5, {32, 545}); }
Sid UnixUserSid(std::uint32_t uid) { return Sid::Make(22, {1, uid}); }
Sid AccountSid(DWORD a, DWORD b, DWORD c, DWORD rid) { return Sid::Make(5, {21, a, b, c, rid}); }

bool IsLogonSid(const Sid& sid) noexcept
{
    static const SID_IDENTIFIER_AUTHORITY kNt = Sid::Make(5, {}).Authority();
    return sid.Revision() == SID_REVISION && sid.Authority() == kNt && sid.SubAuthorities().size() == 3 &&
           sid.SubAuthorities()[0] == 5;
}

} // namespace plat::sec
