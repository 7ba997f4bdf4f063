#pragma once
// One network adapter of the PC as the client reports it to its server: a fixed
// 524-byte record whose texts are 8-bit (ANSI code page) and NUL-terminated in
// arrays of fixed size. Texts longer than their array are cut to leave the NUL.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class CMsgReader;
class CMsgWriter;

struct NetworkAdapterRecord {
    static constexpr std::size_t kSize = 524;

    std::u16string AdapterName;   // char[260] at 0
    std::u16string Description;   // char[132] at 260
    std::u16string MacAddress;    // char[18] at 392: "00-1a-2b-3c-4d-5e"
    std::int32_t AdapterType = 0; // at 412, as the adapter list reports it
    bool DhcpEnabled = false;     // int32 at 416
    std::u16string IpAddress;     // char[16] at 420
    std::u16string IpMask;        // char[16] at 436
    std::u16string Gateway;       // char[16] at 452
    std::u16string DhcpServer;    // char[16] at 468
    bool HasWins = false;         // int32 at 484
    std::u16string PrimaryWins;   // char[16] at 488
    std::u16string SecondaryWins; // char[16] at 504
                                  // int32 at 520, always 0

    void Write(CMsgWriter& writer) const;
    // Reads the next kSize bytes of the body.
    static NetworkAdapterRecord Read(CMsgReader& reader);

    bool operator==(const NetworkAdapterRecord&) const = default;
};
