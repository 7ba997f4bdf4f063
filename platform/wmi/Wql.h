#pragma once
// The WQL the stand-in understands:
//   SELECT * FROM Class
//   SELECT Name1, Name2 FROM Class
// Keywords in any case, names [A-Za-z_][A-Za-z0-9_]*, blanks (spaces, tabs, line
// ends) between tokens. Anything else (WHERE, ASSOCIATORS OF, ...) is refused.
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinTypes.h"

namespace plat::wmi {

struct WqlQuery {
    std::u16string className;
    std::vector<std::u16string> properties; // empty for "*"
};

// S_OK, or WBEM_E_INVALID_QUERY.
HRESULT ParseWql(std::u16string_view text, WqlQuery& out);

} // namespace plat::wmi
