#include "pelluvin/messages/ConfigurationMsgs.h"

#include "common/ErrorReporting.h"
#include "common/XMLIterator.h"
#include "common/XMLSerializeHelpers.h"
#include "kestrovaqx/config/XmlConfigParseState.h"
#include "pelluvin/messages/WireLimits.h"

namespace {

constexpr std::u16string_view kResultRoot = u"WakeupConfigResult";

std::u16string_view StatusTypeText(std::int32_t value) noexcept
{
    switch (value) {
    case CWakeupConfigResultMsg::Success: return u"Success";
    case CWakeupConfigResultMsg::Warning: return u"Warning";
    default: return u"Error";
    }
}

std::int32_t StatusTypeValue(std::u16string_view text) noexcept
{
    if (text == u"Success") return CWakeupConfigResultMsg::Success;
    if (text == u"Warning") return CWakeupConfigResultMsg::Warning;
    return CWakeupConfigResultMsg::Error;
}

std::u16string_view StatusErrorText(std::int32_t value) noexcept
{
    switch (value) {
    case CWakeupConfigResultMsg::Untried: return u"Untried";
    case CWakeupConfigResultMsg::NoError: return u"No Error";
    default: return u"Unknown Error";
    }
}

std::int32_t StatusErrorValue(std::u16string_view text) noexcept
{
    if (text == u"No Error") return CWakeupConfigResultMsg::NoError;
    if (text == u"Untried") return CWakeupConfigResultMsg::Untried;
    return CWakeupConfigResultMsg::UnknownError;
}

void Line(std::u16string& out, std::u16string_view name, std::u16string_view value)
{
    out.append(u"\t<").append(name).append(u">").append(value).append(u"</").append(name).append(u">\n");
}

} // namespace

CWakeUpSettings& CSetWakeupConfigMsg::ParseWakeUpSettings(CWakeUpSettings& settings) const
{
    CXMLIterator it(GetText());
    it.Next();
    CWakeUpSettings read;
    read.DeserializeFromXML(it);
    settings = read;
    return settings;
}

void CWakeupConfigResultMsg::SetStatusType(std::int32_t statusType)
{
    m_statusType = statusType;
    SerializeXML();
}

void CWakeupConfigResultMsg::SetStatusError(std::int32_t statusError)
{
    m_statusError = statusError;
    SerializeXML();
}

void CWakeupConfigResultMsg::SetResultText(std::u16string text)
{
    m_resultText = std::move(text);
    SerializeXML();
}

void CWakeupConfigResultMsg::SerializeXML()
{
    std::u16string text;
    text.append(u"<").append(kResultRoot).append(u">\n");
    Line(text, u"StatusType", StatusTypeText(m_statusType));
    Line(text, u"StatusError", StatusErrorText(m_statusError));
    Line(text, u"ResultText", XMLSerializeHelpers::EscapeXMLString(m_resultText));
    text.append(u"</").append(kResultRoot).append(u">\n");
    SetText(text);
}

void CWakeupConfigResultMsg::DeserializeXML()
{
    CXMLIterator it(GetText());
    it.Next();
    if (it.GetEventKind() != CXMLIterator::BeginElement || it.GetElementName() != kResultRoot) return;
    it.Next();
    std::int32_t statusType = m_statusType;
    std::int32_t statusError = m_statusError;
    std::u16string resultText = m_resultText;
    while (it.GetEventKind() == CXMLIterator::BeginElement) {
        const std::u16string name = it.GetElementName();
        if (name == u"StatusType") {
            statusType = StatusTypeValue(it.StepAndGetString());
        } else if (name == u"StatusError") {
            statusError = StatusErrorValue(it.StepAndGetString());
        } else if (name == u"ResultText") {
            resultText = it.StepAndGetString();
        } else {
            Log(qxlog::Warn(), u"Ignoring unexpected element {0:%s}.", name);
            it.StepToNextSibling();
        }
    }
    if (it.GetEventKind() != CXMLIterator::EndElement || it.GetElementName() != kResultRoot) {
        ThrowSanityFailure(MSG_AT("CWakeupConfigResultMsg::DeserializeXML"),
                           u"The wake up settings result element was not properly terminated.");
    }
    m_statusType = statusType;
    m_statusError = statusError;
    m_resultText = std::move(resultText);
}

void CClientConfigurationMsg::ParseConfiguration(CClientConfig& config) const
{
    CClientConfig read;
    CXmlConfigParseState state(read);
    const auto payload = GetUncompressed();
    state.Parse(payload.data(), payload.size());
    config = std::move(read);
}
