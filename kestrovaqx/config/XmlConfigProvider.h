#pragma once
// The configuration from local files: of the "config*.xml" files of a folder the
// first that reads is the configuration, in the order unnumbered "config.xml",
// then other negative numbers, then the highest number down (ties by name). A
// file that is not well formed or breaks the document's structure is skipped; a
// bad value stops the search, so a mistake in the file meant to be used is not
// covered by an older file.
//
// ParseConfigFile also reads the server's stored "ServerConfig.xml".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/config/ConfigurationProvider.h"

class CXmlConfigProvider : public CConfigurationProvider {
    QX_CLASS_LOGGER("ClientConfig.CXmlConfigProvider")

public:
    // The longest search path (folder, separator, pattern) the provider accepts.
    static constexpr std::size_t kMaxSearchPath = 260;

    void SetFolder(std::u16string folder) { m_folder = std::move(folder); }
    const std::u16string& GetFolder() const noexcept { return m_folder; }

    // The first file of the folder that reads (see above). Raises
    // CClientConfigException when the folder is empty or no file reads, and
    // passes on the failure of a file with a bad value.
    std::unique_ptr<CClientConfig> CreateConfig() override;

    // One file, read in pieces through the checked open. CClientConfigException
    // (naming the path and why) for a missing path, a file that cannot be opened
    // or read, a link, anything but a regular file, a file over
    // CXmlConfigParseState::kMaxDocumentBytes; and for a document that is not well
    // formed or cut short, an element text over its limit, a structural error or a
    // task naming no scheme (all logged at error level); other failures of the
    // parser (a bad value) pass as they are, also logged.
    static std::unique_ptr<CClientConfig> ParseConfigFile(const std::u16string& path);
    // The usable configuration file names of the folder (without the folder), in
    // reading order. Only regular files count: a symbolic link (wherever it leads),
    // a folder, a FIFO or a device is logged and left out. A missing folder gives an
    // empty list.
    static void ListConfigFiles(const std::u16string& folder, std::vector<std::u16string>* files);
    // Whether the name is "config", an optional number and ".xml" (letter case
    // aside), and its number: -1 without one. A number is an optional sign and
    // decimal digits without a leading zero (but "config0.xml"), clamped to the
    // 32-bit range.
    static bool GetConfigFileNumber(std::u16string_view name, std::int32_t& number);

private:
    std::u16string m_folder = u".";
};
