#include "platform/scm/ServiceChannel.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/Text.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::scmdetail {

namespace {

constexpr DWORD kMagic = 0x4D43534Bu; // "KSCM"
constexpr std::size_t kRequestHeader = 6 * 4;
constexpr std::size_t kReplySize = 8 * 4;
constexpr std::string_view kPrefix = "service.";
constexpr int kAnswerTimeoutSeconds = 30;

void Put32(std::vector<BYTE>& out, DWORD value)
{
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<BYTE>(value >> shift));
}

DWORD Get32(const BYTE* bytes)
{
    return static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) | (static_cast<DWORD>(bytes[2]) << 16) |
           (static_cast<DWORD>(bytes[3]) << 24);
}

class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

DWORD RuntimeFolder(std::string& folder)
{
    if (DWORD err = EnsureStateFolder("run")) return err;
    std::string dir = StatePath("run");
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Win32FromErrno(errno);
    // Others pass through "run" (0711) to reach the objects they may use; none may
    // write there, and the control socket is its owner's alone.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return ERROR_ACCESS_DENIED;
    folder = std::move(dir);
    return ERROR_SUCCESS;
}

DWORD ChannelPath(std::u16string_view name, std::string& path)
{
    std::string folder;
    if (DWORD err = RuntimeFolder(folder)) return err;
    std::string result = folder + "/" + std::string(kPrefix) + Utf16ToUtf8(ToUpperCopy(name));
    if (result.size() >= sizeof(sockaddr_un{}.sun_path)) return ERROR_FILENAME_EXCED_RANGE;
    path = std::move(result);
    return ERROR_SUCCESS;
}

std::vector<std::string> ChannelPaths()
{
    std::vector<std::string> paths;
    std::string folder;
    if (RuntimeFolder(folder) != ERROR_SUCCESS) return paths;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return paths;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.substr(0, kPrefix.size()) != kPrefix) continue;
        std::string path = folder + "/" + std::string(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && path.size() < sizeof(sockaddr_un{}.sun_path))
            paths.push_back(std::move(path));
    }
    ::closedir(dir);
    return paths;
}

std::vector<BYTE> EncodeRequest(const ControlRequest& request)
{
    std::vector<BYTE> out;
    Put32(out, kMagic);
    Put32(out, static_cast<DWORD>(request.kind));
    Put32(out, request.control);
    Put32(out, request.eventType);
    Put32(out, request.fromSystem ? 1 : 0);
    Put32(out, static_cast<DWORD>(request.data.size()));
    out.insert(out.end(), request.data.begin(), request.data.end());
    return out;
}

bool DecodeRequest(const BYTE* bytes, std::size_t size, ControlRequest& request)
{
    if (size < kRequestHeader || Get32(bytes) != kMagic) return false;
    const DWORD kind = Get32(bytes + 4);
    if (kind != static_cast<DWORD>(RequestKind::Control) && kind != static_cast<DWORD>(RequestKind::Query)) return false;
    const DWORD length = Get32(bytes + 20);
    if (length > kMaxRequestData || length != size - kRequestHeader) return false;
    request.kind = static_cast<RequestKind>(kind);
    request.control = Get32(bytes + 8);
    request.eventType = Get32(bytes + 12);
    request.fromSystem = Get32(bytes + 16) != 0;
    request.data.assign(bytes + kRequestHeader, bytes + size);
    return true;
}

std::vector<BYTE> EncodeReply(const ControlReply& reply)
{
    std::vector<BYTE> out;
    Put32(out, reply.result);
    const SERVICE_STATUS& s = reply.status;
    for (DWORD v : {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                    s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint})
        Put32(out, v);
    return out;
}

bool DecodeReply(const BYTE* bytes, std::size_t size, ControlReply& reply)
{
    if (size != kReplySize) return false;
    reply.result = Get32(bytes);
    SERVICE_STATUS& s = reply.status;
    DWORD* fields[] = {&s.dwServiceType, &s.dwCurrentState, &s.dwControlsAccepted, &s.dwWin32ExitCode,
                       &s.dwServiceSpecificExitCode, &s.dwCheckPoint, &s.dwWaitHint};
    for (std::size_t i = 0; i < 7; ++i) *fields[i] = Get32(bytes + 4 + 4 * i);
    return true;
}

std::vector<BYTE> EncodePowerSetting(const GUID& setting, std::span<const BYTE> data)
{
    std::vector<BYTE> out;
    Put32(out, setting.Data1);
    out.push_back(static_cast<BYTE>(setting.Data2));
    out.push_back(static_cast<BYTE>(setting.Data2 >> 8));
    out.push_back(static_cast<BYTE>(setting.Data3));
    out.push_back(static_cast<BYTE>(setting.Data3 >> 8));
    out.insert(out.end(), std::begin(setting.Data4), std::end(setting.Data4));
    Put32(out, static_cast<DWORD>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool DecodePowerSetting(const std::vector<BYTE>& bytes, GUID& setting, std::vector<BYTE>& data)
{
    if (bytes.size() < 20) return false;
    const BYTE* b = bytes.data();
    setting.Data1 = Get32(b);
    setting.Data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    setting.Data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
    std::copy(b + 8, b + 16, setting.Data4);
    const DWORD length = Get32(b + 16);
    if (length != bytes.size() - 20) return false;
    data.assign(b + 20, b + bytes.size());
    return true;
}

DWORD SendToPath(const std::string& path, const ControlRequest& request, ControlReply& reply)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Socket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) return Win32FromErrno(errno);
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return ERROR_SERVICE_NOT_ACTIVE;
        return Win32FromErrno(errno);
    }
    timeval timeout{kAnswerTimeoutSeconds, 0};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const std::vector<BYTE> packet = EncodeRequest(request);
    ssize_t sent;
    do {
        sent = ::send(socket.Get(), packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(packet.size())) return sent < 0 ? Win32FromErrno(errno) : ERROR_SERVICE_NOT_ACTIVE;
    BYTE answer[64];
    ssize_t received;
    do {
        received = ::recv(socket.Get(), answer, sizeof answer, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_SERVICE_REQUEST_TIMEOUT;
    // The host went away before it answered.
    if (received <= 0) return ERROR_SERVICE_NOT_ACTIVE;
    if (!DecodeReply(answer, static_cast<std::size_t>(received), reply)) return ERROR_INVALID_DATA;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    reply.hostProcessId = ::getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
                              ? static_cast<DWORD>(credentials.pid)
                              : 0;
    return ERROR_SUCCESS;
}

DWORD SendToService(std::u16string_view name, const ControlRequest& request, ControlReply& reply)
{
    if (TryAnswerLocally(name, request, reply)) return ERROR_SUCCESS;
    std::string path;
    if (DWORD err = ChannelPath(name, path)) return err;
    return SendToPath(path, request, reply);
}

} // namespace plat::scmdetail
