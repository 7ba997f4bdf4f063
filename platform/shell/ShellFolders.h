#pragma once
// Special folders of the current user (see README.md).
#include <string>

#include "platform/base/WinTypes.h"

inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001c;

namespace plat {

// S_OK with the folder (no trailing '/'), or a failure HRESULT with *path empty.
HRESULT SHGetFolderPath(int csidl, std::u16string* path);

// For tests: the next SHGetFolderPath fails with hr.
void ShellInjectFailure(HRESULT hr);

} // namespace plat
