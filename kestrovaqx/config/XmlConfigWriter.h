#pragma once
// Writes a configuration snapshot as a ClientConfiguration document: one element
// per line, containers unindented, each leaf behind a TAB, texts escaped. The
// writer keeps no state; every call takes what it writes and where.
//
// A stream receives '\n' line ends; the file form turns each into CR LF, as a
// text-mode file on Windows does. A CR inside a text is written as a character
// reference, so a value survives the line-end normalisation of the reader.
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "common/QXLog.h"
#include "kestrovaqx/config/ClientConfig.h"

class CXmlConfigWriter {
    QX_CLASS_LOGGER("ClientConfig.CXmlConfigWriter")

public:
    using Stream = std::basic_ostream<char16_t>;

    enum Encoding : std::int32_t { Utf8 = 0, Utf16 = 1 };

    // The whole document. The encoding only chooses the declaration; another value
    // raises a sanity failure. A failing section raises from where it fails, with
    // the part before it already in the stream.
    void WriteConfig(const CClientConfig& config, std::int32_t encoding, Stream& out) const;
    // The document as UTF-8 without a byte-order mark, CR LF line ends. Built whole
    // in memory first and then put in place of the file at once, so a failure
    // (of a section or of the file system) raises and leaves the previous file as
    // it was.
    void WriteConfigFile(const CClientConfig& config, const std::u16string& path) const;

    void WriteTrace(const CTraceLogSettings& settings, Stream& out) const;
    void WriteMonitoring(const CMonitorSettings& settings, Stream& out) const;
    void WriteProfile(const CProfileSettings& profile, Stream& out) const;
    void WriteSchemeSettings(const CQuorlanPowerScheme& scheme, Stream& out) const;
    void WritePowerValues(const CPowerSchemeValues& values, Stream& out) const;
    void WriteSleepTimer(const CSleepTimerSettings& timer, Stream& out) const;
    void WriteProfileTaskSettings(const CProfileSettings& profile, const ProfileTaskSettings& task, Stream& out) const;
    void WriteSetScheme(const CQuorlanPowerScheme& scheme, const ProfileTaskSettings& task, Stream& out) const;
    void WriteSetPowerState(const ProfileTaskSettings& task, Stream& out) const;
    void WriteDaysOfWeek(std::uint8_t days, Stream& out) const;
    void WriteTimeElement(std::u16string_view name, std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                          Stream& out) const;
    void WriteAppProtection(const CAppProtSettings& settings, Stream& out) const;
    void WriteApplication(const CProtectedAppSettings& application, Stream& out) const;
    void WriteStringSet(std::u16string_view container, std::u16string_view child, const std::set<std::u16string>& set,
                        Stream& out) const;
    void WriteWakeUpSettings(const CWakeUpSettings& settings, Stream& out) const;
    void WriteScripts(const std::map<std::u16string, std::u16string>& scripts, Stream& out) const;

    // The text of an element, escaped for the reader to give it back unchanged.
    static std::u16string EscapeText(std::u16string_view text);
    // An attribute value: as EscapeText, and TAB, CR and LF as character
    // references, which a reader would otherwise turn into spaces.
    static std::u16string EscapeAttribute(std::u16string_view value);
};
