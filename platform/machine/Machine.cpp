#include "platform/machine/Machine.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/machine/MachineTexts.h"
#include "platform/registry/Registry.h"

namespace plat {
namespace {

// proc/cpuinfo grows with the processors (about 1.5 KiB each); the rest are small.
constexpr std::uint64_t kCpuInfoCap = 4u << 20;
constexpr std::uint64_t kTextCap = 256u << 10;

class GetIfAddrsSource final : public IInterfaceAddressSource {
public:
    bool List(std::vector<InterfaceAddress>* addresses, DWORD* error) override
    {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            *error = Win32FromErrno(errno);
            return false;
        }
        for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
            InterfaceAddress a;
            a.Interface = it->ifa_name;
            std::memcpy(a.Address.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
            if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
                std::memcpy(a.Mask.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr, 4);
            addresses->push_back(std::move(a));
        }
        ::freeifaddrs(list);
        return true;
    }
};

std::mutex g_lock;
MachineSources g_sources;
int g_failMibWalks = 0;

MachineSources Sources()
{
    std::lock_guard lock(g_lock);
    MachineSources s = g_sources;
    if (s.root.empty()) s.root = "/";
    if (s.root.back() != '/') s.root += '/';
    if (!s.addresses) s.addresses = std::make_shared<GetIfAddrsSource>();
    return s;
}

// The whole text of a file below the root; *error says why there is none.
bool ReadText(const MachineSources& s, const std::string& relative, std::uint64_t cap, std::string* text,
              DWORD* error)
{
    files::CheckedFile file = files::CheckedFile::OpenForRead(s.root + relative, cap);
    if (!file) {
        *error = file.Error() != ERROR_SUCCESS ? file.Error() : ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (DWORD e = file.ReadAll(*text); e != ERROR_SUCCESS) {
        *error = e;
        return false;
    }
    return true;
}

std::optional<std::string> ReadAttribute(const MachineSources& s, const std::string& relative)
{
    std::string text;
    DWORD error = 0;
    if (!ReadText(s, relative, kTextCap, &text, &error)) return std::nullopt;
    return machine::ParseAttribute(text);
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct NetInterface {
    std::string name;
    DWORD index = 0;
    bool wireless = false;
    std::vector<BYTE> address;
    std::string driver;
};

constexpr DWORD kArpHrdEther = 1;

// The interfaces of ARP type 1 below sys/class/net, lo excluded, by index. One
// without a readable type or index is left out; one without a readable address
// stays, without an address.
std::vector<NetInterface> EthernetInterfaces(const MachineSources& s)
{
    std::vector<NetInterface> found;
    const std::string folder = s.root + "sys/class/net";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "lo") continue;
        const std::string base = "sys/class/net/" + name + "/";
        std::string text;
        DWORD error = 0;
        if (!ReadText(s, base + "type", kTextCap, &text, &error)) continue;
        if (machine::ParseDecimal(text) != kArpHrdEther) continue;
        if (!ReadText(s, base + "ifindex", kTextCap, &text, &error)) continue;
        const auto index = machine::ParseDecimal(text);
        if (!index) continue;
        NetInterface nic;
        nic.name = name;
        nic.index = *index;
        nic.wireless = IsFolder(s.root + base + "wireless");
        if (ReadText(s, base + "address", kTextCap, &text, &error))
            nic.address = machine::ParseHardwareAddress(text).value_or(std::vector<BYTE>{});
        if (ReadText(s, base + "device/uevent", kTextCap, &text, &error))
            nic.driver = machine::ParseUeventDriver(text).value_or(std::string{});
        found.push_back(std::move(nic));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const NetInterface& a, const NetInterface& b) {
        return a.index != b.index ? a.index < b.index : a.name < b.name;
    });
    return found;
}

LONG SetText(HKEY key, std::u16string_view name, DWORD type, std::u16string text)
{
    text.push_back(u'\0');
    if (type == REG_MULTI_SZ) text.push_back(u'\0');
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return RegSetValueEx(key, name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

} // namespace

void SetMachineSourcesForTesting(MachineSources sources)
{
    {
        std::lock_guard lock(g_lock);
        g_sources = std::move(sources);
        g_failMibWalks = 0;
    }
    SignalAddrChangeForTesting();
}

void FailMibWalkForTesting(int count)
{
    std::lock_guard lock(g_lock);
    g_failMibWalks = count;
}

bool GetComputerName(char16_t* buffer, DWORD* size)
{
    if (!size || (!buffer && *size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The kernel's host name, the name the UTS namespace reports.
    const auto name = ReadAttribute(Sources(), "proc/sys/kernel/hostname");
    if (!name) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const std::u16string wide = Utf8ToUtf16(*name);
    if (wide.size() + 1 > *size) {
        *size = static_cast<DWORD>(wide.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = u'\0';
    *size = static_cast<DWORD>(wide.size());
    return true;
}

bool GlobalMemoryStatusEx(MEMORYSTATUSEX* status)
{
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string text;
    DWORD error = 0;
    if (!ReadText(Sources(), "proc/meminfo", kTextCap, &text, &error)) {
        SetLastError(error);
        return false;
    }
    const auto total = machine::ParseMemTotal(text);
    if (!total) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    status->ullTotalPhys = *total;
    status->ullAvailPhys = machine::ParseMemInfoField(text, "MemAvailable").value_or(0);
    return true;
}

bool GetInterfaceAddresses(std::vector<InterfaceAddress>* addresses)
{
    if (!addresses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD error = 0;
    if (!Sources().addresses->List(addresses, &error)) {
        SetLastError(error);
        return false;
    }
    return true;
}

bool GetSystemBootTime(std::int64_t* unixSeconds)
{
    if (!unixSeconds) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string text;
    DWORD error = 0;
    if (!ReadText(Sources(), "proc/stat", kTextCap, &text, &error)) {
        SetLastError(error);
        return false;
    }
    const auto boot = machine::ParseBootTime(text);
    if (!boot) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    *unixSeconds = *boot;
    return true;
}

DWORD WNetAddConnection2(std::u16string_view /*remoteName*/, const std::u16string* /*password*/,
                         const std::u16string* /*user*/)
{
    return ERROR_BAD_NETPATH;
}

DWORD WNetCancelConnection2(std::u16string_view /*name*/, bool /*force*/) { return ERROR_NOT_CONNECTED; }

DWORD GetAdaptersInfo(std::vector<IP_ADAPTER_INFO>* adapters, ULONG* size)
{
    if (!adapters || !size) return ERROR_INVALID_PARAMETER;
    const MachineSources s = Sources();
    const auto nics = EthernetInterfaces(s);
    if (nics.empty()) return ERROR_NO_DATA;
    const std::uint64_t needed = static_cast<std::uint64_t>(nics.size()) * kAdapterInfoSize;
    if (needed > *size) {
        *size = static_cast<ULONG>(std::min<std::uint64_t>(needed, 0xFFFFFFFFu));
        return ERROR_BUFFER_OVERFLOW;
    }
    std::vector<InterfaceAddress> addresses;
    DWORD error = 0;
    if (!s.addresses->List(&addresses, &error)) addresses.clear();
    std::string routeText;
    std::vector<machine::DefaultRoute> routes;
    if (ReadText(s, "proc/net/route", kTextCap, &routeText, &error)) routes = machine::ParseDefaultRoutes(routeText);

    std::vector<IP_ADAPTER_INFO> list;
    for (const auto& nic : nics) {
        IP_ADAPTER_INFO info;
        info.AdapterName = nic.name;
        info.Description = nic.driver;
        info.Address = nic.address;
        info.Index = nic.index;
        info.Type = nic.wireless ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET;
        for (const auto& a : addresses) {
            if (a.Interface != nic.name) continue;
            info.IpAddress = machine::FormatIPv4(a.Address);
            info.IpMask = machine::FormatIPv4(a.Mask);
            break;
        }
        for (const auto& r : routes) {
            if (r.interfaceName != nic.name) continue;
            info.Gateway = machine::FormatIPv4(r.gateway);
            break;
        }
        list.push_back(std::move(info));
    }
    *adapters = std::move(list);
    return ERROR_SUCCESS;
}

bool WalkMibInterfaces(std::vector<MibInterface>* interfaces)
{
    {
        std::lock_guard lock(g_lock);
        if (g_failMibWalks > 0) {
            --g_failMibWalks;
            SetLastError(ERROR_MOD_NOT_FOUND);
            return false;
        }
    }
    interfaces->clear();
    for (auto& nic : EthernetInterfaces(Sources())) {
        MibInterface entry;
        entry.Index = nic.index;
        entry.Type = MIB_IF_TYPE_ETHERNET;
        entry.PhysAddress = std::move(nic.address);
        interfaces->push_back(std::move(entry));
    }
    return true;
}

DWORD WNetGetResourceComment(std::u16string_view remoteName, std::u16string* comment)
{
    if (!comment) return ERROR_INVALID_PARAMETER;
    char16_t name[256];
    DWORD size = 256;
    if (!GetComputerName(name, &size)) return GetLastError();
    if (!EqualsNoCase(remoteName, u"\\\\" + std::u16string(name, size))) return ERROR_BAD_NETPATH;
    comment->clear();
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\Machine", KEY_QUERY_VALUE) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (RegQueryValueBytes(key, u"Comment", &type, &data) != ERROR_SUCCESS || type != REG_SZ) return ERROR_SUCCESS;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') break;
        comment->push_back(c);
    }
    return ERROR_SUCCESS;
}

LONG SeedHardwareDescription()
{
    RegKey system;
    DWORD disposition = 0;
    if (LONG e = system.Create(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System", KEY_ALL_ACCESS, &disposition))
        return e;
    // Present already: seeded before, and whatever was changed since stays.
    if (disposition != REG_CREATED_NEW_KEY) return ERROR_SUCCESS;

    const MachineSources s = Sources();
    if (auto version = ReadAttribute(s, "sys/class/dmi/id/bios_version"))
        if (LONG e = SetText(system, u"SystemBiosVersion", REG_MULTI_SZ, Utf8ToUtf16(*version))) return e;
    if (auto date = ReadAttribute(s, "sys/class/dmi/id/bios_date"))
        if (LONG e = SetText(system, u"SystemBiosDate", REG_SZ, Utf8ToUtf16(*date))) return e;

    RegKey cpu;
    if (LONG e = cpu.Create(system, u"CentralProcessor\\0", KEY_ALL_ACCESS)) return e;
    std::string text;
    DWORD error = 0;
    if (!ReadText(s, "proc/cpuinfo", kCpuInfoCap, &text, &error)) return ERROR_SUCCESS;
    const auto processor = machine::ParseCpuInfo(text);
    if (processor.identifier)
        if (LONG e = SetText(cpu, u"Identifier", REG_SZ, Utf8ToUtf16(*processor.identifier))) return e;
    if (processor.vendor)
        if (LONG e = SetText(cpu, u"VendorIdentifier", REG_SZ, Utf8ToUtf16(*processor.vendor))) return e;
    if (processor.mhz) {
        const DWORD mhz = *processor.mhz;
        const BYTE bytes[4] = {static_cast<BYTE>(mhz), static_cast<BYTE>(mhz >> 8), static_cast<BYTE>(mhz >> 16),
                               static_cast<BYTE>(mhz >> 24)};
        if (LONG e = RegSetValueEx(cpu, u"~MHz", REG_DWORD, bytes, 4)) return e;
    }
    return ERROR_SUCCESS;
}

} // namespace plat
