// Feeds the bytes to the reader of "QXExit.ini" and, as one argument, to the
// command line's parse; reads back every rule the way the program does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shutdown/ExitIni.h"
#include "shutdown/ServiceProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const CExitIni ini = CExitIni::Parse(text);
    (void)LeadingDecimal(ini.GetString(u"General", u"ShutdownDelay").value_or(u"0"));
    for (const std::u16string& key : ini.Keys(u"Processes")) {
        const auto value = ini.GetString(u"Processes", key);
        if (!value) __builtin_trap(); // a listed key always has its value
        (void)ClassifyProcessRule(*value);
    }
    const std::string argument(text.substr(0, text.find('\0')));
    (void)ServiceProtocolFlags({argument});
    (void)ServiceProtocolFlags({argument, argument});
    return 0;
}
