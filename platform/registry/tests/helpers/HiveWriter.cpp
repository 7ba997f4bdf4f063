// A second process for the registry tests.
//   HiveWriter set <key below HKLM> <value name> <text>   one REG_SZ write, then exit
//   HiveWriter churn <key below HKLM>                     writes "Blob" forever: each
//       write is 64 KiB whose every byte is the low byte of the round number, which
//       is also stored in the first four bytes, so a torn write shows.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    plat::RegKey key;
    if (LONG e = key.Create(HKEY_LOCAL_MACHINE, plat::Utf8ToUtf16(argv[2]), KEY_ALL_ACCESS)) {
        std::fprintf(stderr, "create failed: %d\n", e);
        return 1;
    }
    if (mode == "set" && argc == 5) {
        std::u16string text = plat::Utf8ToUtf16(argv[4]);
        const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
        LONG e = plat::RegSetValueEx(key, plat::Utf8ToUtf16(argv[3]), REG_SZ, bytes,
                                     static_cast<DWORD>((text.size() + 1) * 2));
        return e == ERROR_SUCCESS ? 0 : 1;
    }
    if (mode == "churn") {
        std::vector<BYTE> blob(64 * 1024);
        for (std::uint32_t round = 1;; ++round) {
            std::memset(blob.data(), static_cast<int>(round & 0xFF), blob.size());
            std::memcpy(blob.data(), &round, sizeof round);
            if (plat::RegSetValueEx(key, u"Blob", REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())) != 0)
                return 1;
            DWORD r = round;
            if (plat::RegSetValueEx(key, u"Rounds", REG_DWORD, reinterpret_cast<BYTE*>(&r), 4) != 0) return 1;
        }
    }
    return 2;
}
