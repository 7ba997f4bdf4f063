// Fuzz entry point of the configuration document parser. Every input is parsed
// twice: as the bytes of a file (encoding found from the document) and, when it
// has an even length, as a UTF-16 string. A rejected document must end in one of
// the parser's own exceptions; anything else (another exception, a crash, a
// sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/testsupport/QuietEventLog.h"
#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/XmlConfigParseState.h"

namespace {

template <class ParseFn>
void ParseOnce(ParseFn parse)
{
    CClientConfig config;
    try {
        CXmlConfigParseState state(config);
        parse(state);
    } catch (const CClientConfigException&) {
    } catch (const CQuorlanException&) { // CXmlParseException and sanity failures
    }
    // Whatever a parse leaves behind must be usable as it stands.
    if (config.Profile) {
        config.Profile->GenerateSchemeGUIDs();
        (void)config.Profile->GetUpcomingTasks();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testsupport::QuietEventLogOnce();
    ParseOnce([&](CXmlConfigParseState& state) { state.Parse(data, size); });
    if (size % 2 == 0) {
        std::u16string wide(size / 2, u'\0');
        for (std::size_t i = 0; i < wide.size(); ++i) {
            wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        }
        ParseOnce([&](CXmlConfigParseState& state) { state.Parse(std::u16string_view(wide)); });
    }
    return 0;
}
