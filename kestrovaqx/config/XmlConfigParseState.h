#pragma once
// Reads one ClientConfiguration document into a configuration snapshot. The
// parse state is the user data of an Expat parser: Expat reports tags and text,
// the state keeps a stack of element states (see XmlConfigSchema.h), builds the
// scheme, task, application and script being read, converts each leaf and hands
// every finished piece to its section of the snapshot.
//
// One parse state serves one document. Failures raise:
//  - CClientConfigException for a document of the wrong structure (wrong root,
//    element inside a leaf, scheme without or with a repeated name, bad GUID or
//    power state);
//  - CXmlParseException for a leaf value of the wrong type;
//  - a sanity failure (CQuorlanException, logged) for a document that is not well
//    formed or is cut short, and for an unknown protection action, network-or-local
//    value or wake-up choice.
// After a failure the snapshot holds what was read before it; callers discard it.
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/config/ClientConfig.h"
#include "kestrovaqx/config/XmlConfigSchema.h"

class CXmlConfigParseState {
    QX_CLASS_LOGGER("ClientConfig.CXmlConfigParseState")

public:
    // A SetPowerState message holds at most this many UTF-16 units.
    static constexpr std::size_t kMaxTaskMessageUnits = ProfileTaskSettings::kMessageUnits - 1;
    // A configuration document, in the bytes the parser is handed, is refused past
    // this size.
    static constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;
    // The text of one element (UTF-8 bytes as the parser reports them): refused as
    // soon as it passes this, so an over-long text is never held whole.
    static constexpr std::size_t kMaxElementTextBytes = std::size_t{4} << 20;

    explicit CXmlConfigParseState(CClientConfig& target);
    ~CXmlConfigParseState();
    CXmlConfigParseState(const CXmlConfigParseState&) = delete;
    CXmlConfigParseState& operator=(const CXmlConfigParseState&) = delete;

    // A whole document in memory; its encoding is found from a byte-order mark or
    // the declaration (UTF-8 when neither says otherwise). Both forms raise
    // CClientConfigException for a document over kMaxDocumentBytes.
    void Parse(const void* buffer, std::size_t bytes);
    // A whole document held as UTF-16: parsed as UTF-16LE whatever its declaration says.
    void Parse(std::u16string_view document);

    // For a reader that feeds a parser of its own piece by piece: installs the
    // handlers with this state as user data. The reader calls Check after every
    // XML_Parse or XML_ParseBuffer (the last one final).
    void Attach(XML_Parser parser);
    // Rethrows a failure raised inside a handler; raises the sanity failure
    // "Parse error at line ..." for a document that is not well formed.
    void Check(XML_Parser parser, XML_Status status);

    // Expat's handlers; `userData` is the parse state. A null one raises
    // CClientConfigException "Null user data".
    static void XMLCALL HandleStartElement(void* userData, const XML_Char* name, const XML_Char** attributes);
    static void XMLCALL HandleEndElement(void* userData, const XML_Char* name);
    static void XMLCALL HandleCharacterData(void* userData, const XML_Char* text, int length);

    void PushState(XmlConfigState state, bool onceOnly, bool collectText);
    void PopState();
    XmlConfigState GetCurrentState() const noexcept { return m_current.state; }
    std::size_t GetDepth() const noexcept { return m_stack.size(); }

private:
    // Counters are kept only for the child kinds actually seen, so a deep run of
    // skipped elements costs little.
    struct StateRecord {
        XmlConfigState state = XmlConfigState::Document;
        std::vector<std::pair<XmlConfigState, std::int32_t>> counters;

        std::int32_t Count(XmlConfigState s) const noexcept;
        void Increment(XmlConfigState s);
    };

    void ParseWhole(const XML_Char* encoding, const char* data, std::size_t bytes);
    void StartElement(std::u16string_view name, const XML_Char** attributes);
    void EndElement();
    void StartSection(XmlConfigState section);
    void StartScheme(const XML_Char** attributes);
    void StoreLeaf(const XmlConfigElement& element, std::u16string_view text);
    void EndContainer(XmlConfigState state);
    std::int32_t SchemeNumber(const std::u16string& name);
    // Runs a handler body; a failure is kept and the parser stopped, so that no
    // exception crosses Expat's C frames.
    template <class F>
    void Guarded(F&& body);

    CClientConfig* m_target;
    CAppProtSettings* m_appProtection = nullptr;
    CProfileSettings* m_profile = nullptr;
    CMonitorSettings* m_monitoring = nullptr;
    CTraceLogSettings* m_traceLog = nullptr;
    CWakeUpSettings* m_wakeUp = nullptr;
    std::vector<ProfileTaskSettings> m_tasks;
    ProfileTaskSettings m_currentTask;
    std::vector<CQuorlanPowerScheme> m_schemes;
    std::int32_t m_nextSchemeId = 0;
    std::map<std::u16string, std::int32_t> m_schemeIds;
    CQuorlanPowerScheme m_currentScheme;
    CPowerSchemeValues m_currentValues;
    CSleepTimerSettings m_currentSleepTimer;
    std::unique_ptr<CProtectedAppSettings> m_currentApplication;
    std::u16string m_scriptName;
    std::deque<StateRecord> m_stack;
    StateRecord m_current;
    std::u16string m_text;
    std::size_t m_textBytes = 0; // of the element being collected, as Expat gave them

    XML_Parser m_parser = nullptr; // the parser the handlers are attached to
    std::exception_ptr m_failure;  // raised in a handler, rethrown by Check
};
