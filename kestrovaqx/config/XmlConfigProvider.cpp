#include "kestrovaqx/config/XmlConfigProvider.h"

#include <expat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>

#include "common/StringHelpers.h"
#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/XmlConfigParseState.h"
#include "kestrovaqx/config/XmlParseException.h"
#include "platform/base/Text.h"
#include "platform/files/CheckedFile.h"
#include "platform/files/TrustedFile.h"

namespace fs = std::filesystem;

namespace {

// What one read hands the parser while no long token waits.
constexpr std::uint64_t kPieceSize = 64 * 1024;
constexpr std::u16string_view kPattern = u"config*.xml";
constexpr std::u16string_view kPrefix = u"config";
constexpr std::u16string_view kExtension = u".xml";

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return Lower(x) == Lower(y);
           });
}

struct FileNumber {
    std::int32_t number = -1;
    bool numbered = false;
};

// The rules of GetConfigFileNumber, telling "config.xml" from "config-1.xml".
std::optional<FileNumber> ReadFileNumber(std::u16string_view name)
{
    if (name.size() <= 7 || !EqualsNoCase(name.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
    std::u16string_view rest = name.substr(kPrefix.size());
    if (rest.size() >= 2 && rest[0] == u'0' && rest[1] != u'.') return std::nullopt; // no leading zeros
    // What the run-time library's string-to-long reads: leading white space, a
    // sign, digits; with the 32-bit long of the system the files come from.
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == u' ' || (rest[i] >= u'\t' && rest[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < rest.size() && (rest[i] == u'+' || rest[i] == u'-')) negative = rest[i++] == u'-';
    const std::size_t digitsStart = i;
    std::int64_t value = 0;
    while (i < rest.size() && rest[i] >= u'0' && rest[i] <= u'9') {
        if (value <= INT32_MAX) value = value * 10 + (rest[i] - u'0');
        ++i;
    }
    if (i == digitsStart) {
        if (!EqualsNoCase(rest, kExtension)) return std::nullopt;
        return FileNumber{};
    }
    if (!EqualsNoCase(rest.substr(i), kExtension)) return std::nullopt;
    if (negative) value = -value;
    value = std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX);
    return FileNumber{static_cast<std::int32_t>(value), true};
}

[[noreturn]] void RefuseFile(const std::u16string& path, const plat::files::CheckedFile& file)
{
    if (file.Fault() == plat::files::CheckedFault::TooLarge) {
        throw CClientConfigException(u"Could not open config file {0:%s}: it is larger than its limit of {1:%I64u} bytes",
                                     path, static_cast<std::uint64_t>(CXmlConfigParseState::kMaxDocumentBytes));
    }
    throw CClientConfigException(u"Could not open config file {0:%s}: {1:%s} (error {2:%u})", path, file.Reason(),
                                 file.Error());
}

// Frees the parser however the read ends.
struct ParserHolder {
    XML_Parser parser = XML_ParserCreate(nullptr);
    ~ParserHolder()
    {
        if (parser != nullptr) XML_ParserFree(parser);
    }
    ParserHolder() = default;
    ParserHolder(const ParserHolder&) = delete;
    ParserHolder& operator=(const ParserHolder&) = delete;
};

void ParseFileInto(const std::u16string& path, CClientConfig& config)
{
    constexpr std::uint64_t kMaxBytes = CXmlConfigParseState::kMaxDocumentBytes;
    plat::files::CheckedFile file = plat::files::CheckedFile::OpenForRead(plat::Utf16ToUtf8(path), kMaxBytes);
    if (!file) RefuseFile(path, file);
    // Settings the service obeys: a file another user owns could have been planted.
    std::u16string reason;
    if (const DWORD refused = plat::files::CheckTrustedOwner(file.Descriptor(), &reason); refused != ERROR_SUCCESS)
        throw CClientConfigException(u"Could not open config file {0:%s}: {1:%s} (error {2:%u})", path, reason, refused);

    ParserHolder holder;
    XML_Parser parser = holder.parser;
    if (parser == nullptr) throw CClientConfigException(u"Out of memory");
    CXmlConfigParseState state(config);
    state.Attach(parser);

    std::uint64_t total = 0;
    std::uint64_t piece = kPieceSize;
    for (;;) {
        // Read straight into the parser's buffer: nothing of the file is held twice.
        void* buffer = XML_GetBuffer(parser, static_cast<int>(piece));
        if (buffer == nullptr) throw CClientConfigException(u"Out of memory");
        ssize_t n = 0;
        do {
            n = ::read(file.Descriptor(), buffer, static_cast<std::size_t>(piece));
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw CClientConfigException(u"Could not read config file {0:%s}", path);
        total += static_cast<std::uint64_t>(n);
        // The file may have grown since it was opened.
        if (total > kMaxBytes) {
            throw CClientConfigException(u"Could not read config file {0:%s}: it is larger than its limit of {1:%I64u} bytes",
                                         path, kMaxBytes);
        }
        // The end of the file is the final piece, so a document cut short fails.
        const bool last = n == 0;
        const XML_Status status = XML_ParseBuffer(parser, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
        if (status == XML_STATUS_ERROR && XML_GetErrorCode(parser) != XML_ERROR_ABORTED) {
            const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser));
            throw CClientConfigException(
                u"Parse error at line {0:%d}:\n{1:%s}\n",
                static_cast<std::int32_t>(std::min<XML_Size>(XML_GetCurrentLineNumber(parser), INT32_MAX)),
                plat::Utf8ToUtf16(text != nullptr ? text : ""));
        }
        state.Check(parser, status); // a failure inside a handler
        if (last) break;
        // The parser scans a token it has not finished (a long comment or name)
        // again from its start at every call: a next piece at least as long as what
        // waits keeps the whole read linear in the file's size.
        const XML_Index consumed = XML_GetCurrentByteIndex(parser);
        const std::uint64_t waiting =
            consumed >= 0 && static_cast<std::uint64_t>(consumed) <= total ? total - static_cast<std::uint64_t>(consumed) : 0;
        piece = std::min(std::max<std::uint64_t>(kPieceSize, waiting), kMaxBytes + 1 - total);
    }
    if (config.Profile) config.Profile->ValidateTaskSchemes();
}

} // namespace

bool CXmlConfigProvider::GetConfigFileNumber(std::u16string_view name, std::int32_t& number)
{
    const auto found = ReadFileNumber(name);
    if (!found) return false;
    number = found->number;
    return true;
}

void CXmlConfigProvider::ListConfigFiles(const std::u16string& folder, std::vector<std::u16string>* files)
{
    CTraceScope trace(u"CXmlConfigProvider::ListConfigFiles");
    if (files == nullptr) throw CClientConfigException(u"Null argument pFiles passed to ListConfigFiles");
    if (JoinPath(folder, kPattern).size() > kMaxSearchPath) throw CClientConfigException(u"Could not construct search path");

    struct Candidate {
        std::u16string name;
        FileNumber number;
    };
    std::vector<Candidate> found;
    const fs::path base(plat::Utf16ToUtf8(folder));
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::u16string name = plat::Utf8ToUtf16(it->path().filename().string());
        const auto number = ReadFileNumber(name);
        if (!number) continue;
        // A link, a folder, a FIFO or a device is never read, wherever it leads.
        std::u16string reason;
        if (plat::files::CheckPlainFileOrAbsent(it->path().string(), &reason) != ERROR_SUCCESS ||
            plat::files::CheckTrustedOwnerOrAbsent(it->path().string(), &reason) != ERROR_SUCCESS) {
            Log(qxlog::Warn(), u"Ignoring {0:%s}: {1:%s}.", JoinPath(folder, name), reason);
            continue;
        }
        found.push_back({name, *number});
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        Log(qxlog::Warn(), u"Could not list the configuration folder {0:%s}: {1:%S}", folder, ec.message());
    }

    // Unnumbered first, then the other negative numbers, then the rest; within
    // each group the higher number first, then by name.
    auto group = [](const FileNumber& n) { return !n.numbered ? 0 : n.number < 0 ? 1 : 2; };
    std::sort(found.begin(), found.end(), [&](const Candidate& a, const Candidate& b) {
        if (group(a.number) != group(b.number)) return group(a.number) < group(b.number);
        if (a.number.number != b.number.number) return a.number.number > b.number.number;
        return a.name < b.name;
    });
    for (auto& candidate : found) files->push_back(std::move(candidate.name));
}

std::unique_ptr<CClientConfig> CXmlConfigProvider::ParseConfigFile(const std::u16string& path)
{
    CTraceScope trace(u"CXmlConfigProvider::ParseConfigFile", u"path", path);
    if (path.empty()) throw CClientConfigException(u"Configuration file name is missing");
    auto config = std::make_unique<CClientConfig>();
    try {
        ParseFileInto(path, *config);
    } catch (const CClientConfigException& e) {
        Log(qxlog::Error(), u"Error parsing configuration file: {0:%s}", e.GetErrorText());
        throw;
    } catch (const CXmlParseException& e) {
        Log(qxlog::Error(), u"Error parsing configuration file: the value '{0:%s}' in {1:%s} is not valid.", e.GetText(),
            path);
        throw;
    }
    // Anything else is a sanity failure, which has logged itself.
    return config;
}

std::unique_ptr<CClientConfig> CXmlConfigProvider::CreateConfig()
{
    CTraceScope trace(u"CXmlConfigProvider::CreateConfig");
    if (m_folder.empty()) throw CClientConfigException(u"Could not list configuration files");
    std::vector<std::u16string> names;
    ListConfigFiles(m_folder, &names);
    for (const auto& name : names) {
        const std::u16string path = JoinPath(m_folder, name);
        try {
            auto config = ParseConfigFile(path);
            Log(qxlog::Info(), u"Read the configuration from {0:%s}.", path);
            return config;
        } catch (const CClientConfigException&) {
            Log(qxlog::Info(), u"Could not load config file {0:%s}", path);
        }
    }
    throw CClientConfigException(u"Could not read configuration file(s)");
}
