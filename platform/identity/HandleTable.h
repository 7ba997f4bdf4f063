#pragma once
// The table of open identity handles, shared by Security.cpp and Desktop.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/identity/Token.h"

namespace plat::sec::detail {

enum class HandleKind { Process, Token, WindowStation, Desktop };

struct HandleEntry {
    HandleKind kind = HandleKind::Process;
    DWORD access = 0;
    DWORD pid = 0;
    std::shared_ptr<TokenObject> token;
    std::u16string name; // window station or desktop
};

std::uintptr_t AddHandle(HandleEntry entry);
// The entry when the value is an open handle of that kind.
std::optional<HandleEntry> FindHandle(std::uintptr_t value, HandleKind kind);
bool RemoveHandle(std::uintptr_t value, HandleKind kind);

} // namespace plat::sec::detail
