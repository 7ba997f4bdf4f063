#pragma once
// What the machine tells about itself (see README.md): its name, memory, network
// adapters and hardware description, read from Linux's /proc and /sys below one
// root folder and from the interface addresses. A source that is missing,
// unreadable or malformed leaves only its own answer empty or failed.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinTypes.h"

inline constexpr ULONG MIB_IF_TYPE_ETHERNET = 6;
inline constexpr ULONG IF_TYPE_IEEE80211 = 71;

// One adapter as GetAdaptersInfo reports it. Texts are 8-bit; an adapter without
// an IPv4 address reports "0.0.0.0" as its address and mask, as Windows does, and
// so does one without a gateway.
struct IP_ADAPTER_INFO {
    std::string AdapterName;        // the interface name ("eth0")
    std::string Description;        // the driver's name (empty without one)
    std::vector<BYTE> Address;      // the hardware address (at most 8 bytes)
    DWORD Index = 0;                // the interface index
    ULONG Type = MIB_IF_TYPE_ETHERNET;
    bool DhcpEnabled = false;       // always off here
    std::string IpAddress = "0.0.0.0";
    std::string IpMask = "0.0.0.0";
    std::string Gateway = "0.0.0.0";
    std::string DhcpServer;
    bool HaveWins = false;          // always off here
    std::string PrimaryWinsServer;
    std::string SecondaryWinsServer;
};

// What one entry takes of the caller's buffer: the size the adapter list asks for
// is this times the number of adapters.
inline constexpr ULONG kAdapterInfoSize = 704;

// One interface of the MIB-II interface table as the SNMP agent walks it.
struct MibInterface {
    DWORD Index = 0;
    ULONG Type = 0;            // 6 (Ethernet) for every interface of ARP type 1
    std::vector<BYTE> PhysAddress;
};

struct MEMORYSTATUSEX {
    std::uint64_t ullTotalPhys = 0;
    std::uint64_t ullAvailPhys = 0; // 0 when the kernel does not say (no MemAvailable)
};

namespace plat {

// One IPv4 address of an interface, as getifaddrs lists it.
struct InterfaceAddress {
    std::string Interface;
    std::array<BYTE, 4> Address{};
    std::array<BYTE, 4> Mask{};
};

// The interface addresses; false with *error set when they cannot be listed.
class IInterfaceAddressSource {
public:
    virtual ~IInterfaceAddressSource() = default;
    virtual bool List(std::vector<InterfaceAddress>* addresses, DWORD* error) = 0;
};

// Where the answers come from. root is the folder that holds proc/ and sys/ ("/"
// is the machine itself); addresses null means getifaddrs.
struct MachineSources {
    std::string root = "/";
    std::shared_ptr<IInterfaceAddressSource> addresses;
};
// For tests: the sources every later call reads ({} restores the machine's).
void SetMachineSourcesForTesting(MachineSources sources);
// For tests: the next `count` SNMP walks fail as if the agent could not be loaded.
void FailMibWalkForTesting(int count);

// Arms a one-shot notice of the next change of the network interfaces or their
// IPv4 addresses (the kernel's route socket): it adds 1 to the counter of eventFd
// (an eventfd, duplicated, so the caller may close it at any time). Arm again
// after the signal to hear of the next change. Changing the sources for tests
// counts as a change. A spurious signal is possible; a change after arming is
// never missed. ERROR_INVALID_HANDLE for a bad descriptor; the route socket's
// error when it cannot be opened.
DWORD NotifyAddrChange(int eventFd);
// For tests: signals every armed notice.
void SignalAddrChangeForTesting();

// The host name. size is in characters, the NUL included; when it is too small
// the call fails with ERROR_BUFFER_OVERFLOW and *size is the size needed.
bool GetComputerName(char16_t* buffer, DWORD* size);

// Total physical memory from MemTotal of proc/meminfo, the available from its
// MemAvailable; false with the last error set when MemTotal cannot be read.
bool GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

// The IPv4 addresses of the interfaces (the sources' list: getifaddrs); false
// with the last error set when they cannot be listed.
bool GetInterfaceAddresses(std::vector<InterfaceAddress>* addresses);

// When the machine started (btime of proc/stat), in seconds since 1970; false
// with the last error set when it cannot be read.
bool GetSystemBootTime(std::int64_t* unixSeconds);

// The Ethernet adapters (ARP type 1, lo excluded) in interface-index order.
// *size is the caller's buffer in bytes: when it holds fewer than kAdapterInfoSize
// per adapter the answer is ERROR_BUFFER_OVERFLOW with the size needed in *size
// and the list untouched. ERROR_NO_DATA when there is no adapter.
DWORD GetAdaptersInfo(std::vector<IP_ADAPTER_INFO>* adapters, ULONG* size);

// The interface walk of the SNMP agent: the interfaces of ARP type 1 (lo
// excluded) in interface-index order, each as Ethernet with its hardware address.
// false when the agent cannot be loaded.
bool WalkMibInterfaces(std::vector<MibInterface>* interfaces);

// The comment of a network resource. Only the machine's own "\\<computer name>"
// (any case) is known (ERROR_BAD_NETPATH otherwise); its comment is the
// "Comment" text of HKLM\Software\KestrovaPlatform\Machine, empty when unset.
DWORD WNetGetResourceComment(std::u16string_view remoteName, std::u16string* comment);

// A connection to a network resource (an administrative share "\\host\ADMIN$"):
// Linux PCs share no such thing, so it fails with ERROR_BAD_NETPATH (53), and
// there is never a connection to cancel (ERROR_NOT_CONNECTED, 2250). The
// password is never kept or logged.
DWORD WNetAddConnection2(std::u16string_view remoteName, const std::u16string* password, const std::u16string* user);
DWORD WNetCancelConnection2(std::u16string_view name, bool force);

// The hardware description keys HARDWARE\DESCRIPTION\System and its
// CentralProcessor\0 of HKEY_LOCAL_MACHINE, written from the machine's sources
// when the hive lacks them, so every later change to them stays.
LONG SeedHardwareDescription();

} // namespace plat
