#include "kestrovaqx/communication/MacAddressList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/machine/Machine.h"

namespace {

constexpr std::size_t kPlatformMacBytes = 30;

// The status interface and the connection thread may ask at the same time.
std::mutex g_macLock;
char g_macText[kPlatformMacBytes] = {};

bool IsUsableAddress(const std::vector<BYTE>& address)
{
    // Fewer than six bytes is no Ethernet address at all.
    if (address.size() < 6) return false;
    static constexpr BYTE kDest[] = {'D', 'E', 'S', 'T', 0};
    if (std::equal(std::begin(kDest), std::end(kDest), address.begin())) return false;
    return !std::all_of(address.begin(), address.begin() + 6, [](BYTE b) { return b == 0; });
}

void Append(std::string* text, std::string_view piece) { text->append(piece); }

} // namespace

int GetMacAddressList(char* buffer, std::size_t bufferSize, int maxCount, const char* byteSeparator,
                      const char* listSeparator)
{
    std::vector<MibInterface> interfaces;
    if (!plat::WalkMibInterfaces(&interfaces)) return 0;
    const std::string_view byteSep = byteSeparator ? byteSeparator : ":";
    const std::string_view listSep = listSeparator ? listSeparator : ",";
    std::string list;
    int count = 0;
    for (const auto& entry : interfaces) {
        if (entry.Type != MIB_IF_TYPE_ETHERNET) continue;
        if (!IsUsableAddress(entry.PhysAddress)) continue;
        if (++count > maxCount) continue;
        if (count > 1) Append(&list, listSep);
        for (std::size_t i = 0; i < 6; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", entry.PhysAddress[i]);
            if (i > 0) Append(&list, byteSep);
            Append(&list, hex);
        }
    }
    if (buffer && bufferSize > 0) {
        const std::size_t n = std::min(list.size(), bufferSize - 1);
        std::memcpy(buffer, list.data(), n);
        buffer[n] = '\0';
    }
    return count;
}

std::string GetPlatformMacText()
{
    std::lock_guard lock(g_macLock);
    if (g_macText[0] == '\0') GetMacAddressList(g_macText, sizeof g_macText, 1, nullptr, nullptr);
    return g_macText;
}

void ResetPlatformMacTextForTesting()
{
    std::lock_guard lock(g_macLock);
    std::memset(g_macText, 0, sizeof g_macText);
}
