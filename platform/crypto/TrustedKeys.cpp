#include "platform/crypto/TrustedKeys.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/crypto/Base64.h"
#include "platform/files/TrustedFile.h"

namespace plat::crypto {
namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) noexcept
{
    while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Splits on runs of blanks.
std::vector<std::string_view> Fields(std::string_view s)
{
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsBlank(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !IsBlank(s[i])) ++i;
        if (i > start) fields.push_back(s.substr(start, i - start));
    }
    return fields;
}

std::optional<std::string> LowerKeyId(std::string_view id)
{
    if (id.size() != 16) return std::nullopt;
    std::string lower;
    for (char c : id) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        lower += c;
    }
    return lower;
}

std::u16string Number(std::size_t n) { return Utf8ToUtf16(std::to_string(n)); }

} // namespace

TrustedKeys TrustedKeys::Parse(std::string_view fileBytes)
{
    TrustedKeys keys;
    std::map<std::string, std::size_t, std::less<>> firstLines; // of each key
    std::size_t lineNumber = 0;
    while (!fileBytes.empty()) {
        ++lineNumber;
        const std::size_t end = fileBytes.find('\n');
        const std::string_view line = Trim(fileBytes.substr(0, end));
        fileBytes.remove_prefix(end == std::string_view::npos ? fileBytes.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;

        auto skip = [&](std::u16string reason) { keys.m_skipped.push_back({lineNumber, std::move(reason)}); };
        const std::vector<std::string_view> fields = Fields(line);
        if (fields.size() != 2) {
            skip(u"it is not \"<key id> <base64 key>\"");
            continue;
        }
        const std::optional<std::string> id = LowerKeyId(fields[0]);
        if (!id) {
            skip(u"the key id is not 16 hexadecimal digits");
            continue;
        }
        const std::optional<std::string> raw = Base64Decode(fields[1]);
        if (!raw) {
            skip(u"the key is not valid base64");
            continue;
        }
        PublicKey key{};
        if (raw->size() != key.size()) {
            skip(u"the key has " + Number(raw->size()) + u" bytes, not 32");
            continue;
        }
        std::copy(raw->begin(), raw->end(), key.begin());
        if (KeyIdOf(key) != *id) {
            skip(u"the key id does not belong to the key");
            continue;
        }
        const auto known = firstLines.find(*id);
        if (known != firstLines.end()) {
            skip(u"the key is listed already on line " + Number(known->second));
            continue;
        }
        keys.m_keys.emplace(*id, key);
        firstLines.emplace(*id, lineNumber);
    }
    return keys;
}

const PublicKey* TrustedKeys::Find(std::string_view keyId) const
{
    const std::optional<std::string> id = LowerKeyId(keyId);
    if (!id) return nullptr;
    const auto found = m_keys.find(*id);
    return found == m_keys.end() ? nullptr : &found->second;
}

HRESULT ReadTrustFile(std::string_view path, TrustedKeys* keys, std::u16string* reason)
{
    auto refuse = [&](DWORD code, std::u16string text) {
        if (reason) *reason = std::move(text);
        return HRESULT_FROM_WIN32(code);
    };
    const files::TrustedFile file = files::TrustedFile::Open(path);
    if (!file.Trusted()) return refuse(file.Error(), file.Reason());
    if (file.Size() > kMaxTrustFileBytes) return refuse(ERROR_FILE_TOO_LARGE, u"it is larger than 1 MiB");

    // One byte past the cap tells a file that grew since the check.
    std::string bytes(static_cast<std::size_t>(kMaxTrustFileBytes) + 1, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.Descriptor(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const DWORD code = Win32FromErrno(errno);
            return refuse(code, u"it cannot be read (" + SystemMessageText(code) + u")");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > kMaxTrustFileBytes) return refuse(ERROR_FILE_TOO_LARGE, u"it is larger than 1 MiB");
    bytes.resize(done);
    if (keys) *keys = TrustedKeys::Parse(bytes);
    if (reason) reason->clear();
    return S_OK;
}

} // namespace plat::crypto
