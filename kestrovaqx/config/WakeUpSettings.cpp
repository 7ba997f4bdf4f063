#include "kestrovaqx/config/WakeUpSettings.h"

#include "common/ErrorReporting.h"

namespace {

struct ChoiceText {
    WakeUpChoice choice;
    std::u16string_view text;
};

constexpr ChoiceText kChoices[] = {
    {WakeUpChoice::NoChange, u"nochange"},
    {WakeUpChoice::Enable, u"enable"},
    {WakeUpChoice::Disable, u"disable"},
};

} // namespace

WakeUpChoice CWakeUpSettings::StringToEnum(std::u16string_view text)
{
    for (const auto& c : kChoices) {
        if (c.text == text) return c.choice;
    }
    ThrowSanityFailure(QX_HERE, u"Unrecognized enumeration value of {0:%s}", text);
}

std::u16string CWakeUpSettings::EnumToString(WakeUpChoice choice)
{
    for (const auto& c : kChoices) {
        if (c.choice == choice) return std::u16string(c.text);
    }
    ThrowSanityFailure(QX_HERE, u"Unrecognized enumeration value of {0:%d}", static_cast<std::int32_t>(choice));
}
