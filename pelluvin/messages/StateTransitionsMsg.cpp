#include "pelluvin/messages/StateTransitionsMsg.h"

#include <sstream>
#include <string>

#include "common/ErrorReporting.h"
#include "common/XMLIterator.h"
#include "kestrovaqx/Store/SystemState.h"
#include "pelluvin/messages/WireLimits.h"

namespace {

constexpr std::u16string_view kRoot = u"ClientStateMsg";
constexpr std::u16string_view kListSuffix = u"Transitions";

} // namespace

void CClientStateTransitionsMsg::AddList(CStateTransitionList list)
{
    m_lists.push_back(std::move(list));
    SerializeXML();
}

void CClientStateTransitionsMsg::SerializeXML()
{
    std::basic_ostringstream<char16_t> out;
    out << u"<" << kRoot << u">" << u'\n';
    for (const CStateTransitionList& list : m_lists) list.SerializeToXML(out);
    out << u"</" << kRoot << u">" << u'\n';
    SetText(out.str());
}

void CClientStateTransitionsMsg::DeserializeXML()
{
    constexpr const char* kSite = "CClientStateTransitionsMsg::DeserializeXML";
    ClearLists();
    CXMLIterator it(GetText());
    it.Next();
    if (it.GetEventKind() != CXMLIterator::BeginElement || it.GetElementName() != kRoot) return;
    it.Next();

    // Read aside: the lists appear only once the whole text has read.
    std::vector<CStateTransitionList> lists;
    while (it.GetEventKind() == CXMLIterator::BeginElement) {
        const std::u16string name = it.GetElementName();
        std::u16string_view typeText = name;
        if (typeText.ends_with(kListSuffix)) typeText.remove_suffix(kListSuffix.size());
        bool known = true;
        try {
            (void)CSystemState::StringToSystemStateType(typeText);
        } catch (const CQuorlanException&) {
            known = false; // the lookup has logged its failure
        }
        if (!known || CStateTransitionList::ElementNameToStateType(name) == StateTypeNone) {
            Log(qxlog::Warn(), u"Ignoring unexpected element {0:%s}.", name);
            it.StepToNextSibling();
            continue;
        }
        CStateTransitionList list;
        try {
            list.DeserializeFromXML(it);
        } catch (const CQuorlanException&) {
            ThrowSanityFailure(MSG_AT(kSite), u"Failed to parse the {0:%s} list.", name);
        }
        lists.push_back(std::move(list));
    }
    if (it.GetEventKind() != CXMLIterator::EndElement || it.GetElementName() != kRoot) {
        ThrowSanityFailure(MSG_AT(kSite), u"The client state message was not properly terminated.");
    }
    m_lists = std::move(lists);
}
