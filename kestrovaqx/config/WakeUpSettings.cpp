#include "kestrovaqx/config/WakeUpSettings.h"

#include "common/ErrorReporting.h"
#include "common/XMLIterator.h"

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

bool CWakeUpSettings::DeserializeFromXML(CXMLIterator& it)
{
    CTraceScope trace(u"CWakeUpSettings::DeserializeFromXML");
    if (it.GetEventKind() != CXMLIterator::BeginElement || it.GetElementName() != u"WakeUpSettings") return false;
    // Read into a copy, so a bad element leaves the settings whole.
    CWakeUpSettings read(*this);
    it.Next();
    while (it.GetEventKind() == CXMLIterator::BeginElement) {
        const std::u16string name = it.GetElementName();
        WakeUpChoice* target = name == u"SetNIC1"          ? &read.SetNIC1
                               : name == u"SetNIC2"        ? &read.SetNIC2
                               : name == u"SetNIC3"        ? &read.SetNIC3
                               : name == u"WakeByKeyboard" ? &read.WakeByKeyboard
                               : name == u"WakeByMouse"    ? &read.WakeByMouse
                                                           : nullptr;
        if (target) {
            *target = StringToEnum(it.StepAndGetString());
        } else {
            Log(qxlog::Warn(), u"Ignoring unexpected element {0:%s}.", name);
            it.StepToNextSibling();
        }
    }
    if (it.GetEventKind() != CXMLIterator::EndElement || it.GetElementName() != u"WakeUpSettings") {
        ThrowSanityFailure(QX_HERE, u"The wake up settings element was not properly terminated.");
    }
    it.Next();
    *this = read;
    return true;
}
