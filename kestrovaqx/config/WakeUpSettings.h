#pragma once
// Which devices may wake the PC: the server's wish for keyboards, mice and the
// three power settings of the network adapters. A plain value; applying it to the
// devices is the wake-up setter's business.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/QXLog.h"

class CXMLIterator;

enum class WakeUpChoice : std::int32_t { NoChange = 0, Enable = 1, Disable = 2 };

class CWakeUpSettings {
public:
    WakeUpChoice WakeByKeyboard = WakeUpChoice::NoChange;
    WakeUpChoice WakeByMouse = WakeUpChoice::NoChange;
    // Whether the adapters may be turned off to save power.
    WakeUpChoice SetNIC1 = WakeUpChoice::NoChange;
    // Whether the adapters may wake the PC.
    WakeUpChoice SetNIC2 = WakeUpChoice::NoChange;
    // Whether only a magic packet may wake the PC.
    WakeUpChoice SetNIC3 = WakeUpChoice::NoChange;

    friend bool operator==(const CWakeUpSettings&, const CWakeUpSettings&) = default;

    // "nochange", "enable", "disable", exact case; any other text raises a sanity failure.
    static WakeUpChoice StringToEnum(std::u16string_view text);
    // The text of a choice; a value outside the three raises a sanity failure.
    static std::u16string EnumToString(WakeUpChoice choice);

    // Reads a "WakeUpSettings" element of a server message: false, reading nothing,
    // unless the iterator stands at its start tag. Children it does not know are
    // logged and skipped; a bad choice text or a missing end tag raises a sanity
    // failure and leaves the settings as they were. Afterwards the iterator stands
    // on the event after the end tag.
    bool DeserializeFromXML(CXMLIterator& it);

    QX_CLASS_LOGGER("ClientConfig.CWakeUpSettings")
};
