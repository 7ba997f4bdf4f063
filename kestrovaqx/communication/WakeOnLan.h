#pragma once
// Where the wake-on-LAN traffic goes. The defaults are the product's: the
// limited broadcast address, the discard port that network cards watch for magic
// packets, and the clustering port the server uses when it has named none.
#include <cstddef>
#include <cstdint>
#include <string>

struct WakeOnLanOptions {
    std::string broadcastAddress = "255.255.255.255";
    std::uint16_t magicPacketPort = 9;
    // Used while the server has not set the UDP port.
    std::uint16_t clusteringPort = 5601;
};

// Six bytes 0xFF, then the MAC address sixteen times.
inline constexpr std::size_t kMagicPacketSize = 102;
// Names in one clustering broadcast, at most.
inline constexpr std::size_t kMaxBroadcastNames = 30;
