#include "kestrovaqx/statechange/AdaptiveModeFlag.h"

#include <atomic>

namespace {
std::atomic<IAdaptiveModeFlag*> g_flag{nullptr};
}

void SetAdaptiveModeFlag(IAdaptiveModeFlag* flag) noexcept { g_flag.store(flag, std::memory_order_release); }

IAdaptiveModeFlag* GetAdaptiveModeFlag() noexcept { return g_flag.load(std::memory_order_acquire); }
