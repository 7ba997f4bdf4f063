// Feeds the bytes to the reader of "QXExit.ini" and, as one argument, to the
// service protocol's parse; reads back every rule the way the program does. The
// same bytes, split at blanks and line ends, are a command line for the parser
// of the program's commands, whose wake-up fields then build a magic packet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shutdown/Commands.h"
#include "shutdown/ExitIni.h"
#include "shutdown/RemoteCommands.h"
#include "shutdown/ServiceProtocol.h"

namespace {

std::vector<std::string> Words(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

} // namespace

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

    const std::vector<std::string> words = Words(text);
    if (words.empty()) return 0;
    for (const bool windows9x : {false, true}) {
        const CommandLine line = ParseCommandLine(words, std::string("pw"), windows9x);
        if (line.sleepKind < 0 || line.sleepKind > 2 || line.hibernation < 0 || line.hibernation > 2) __builtin_trap();
        if ((line.exitFlags & ~0x1Fu) != 0) __builtin_trap();
        if (line.killList.size() >= words.size()) __builtin_trap(); // the words after "Kill" at most
        if (line.wake.asked) {
            (void)WakeDestination(line.wake.ip);
            if (const auto datagram = BuildWakeDatagram(line.wake.mac, line.wake.password);
                datagram && (datagram->size() < 102 || datagram->size() > 8 + 102 + 16))
                __builtin_trap();
        }
    }
    return 0;
}
