#pragma once
// The client's power-state transitions as an XML text: a "ClientStateMsg" root
// around one element per transition list, each written and read by the list
// itself.
#include <cstdint>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/Store/StateTransitionList.h"
#include "pelluvin/messages/TextMsgBase.h"

class CClientStateTransitionsMsg final : public CTextMsgBase {
    QX_CLASS_LOGGER("MsgLib.CClientStateTransitionsMsg")

public:
    static constexpr std::int32_t kType = 49;
    CClientStateTransitionsMsg() noexcept : CTextMsgBase(kType) {}

    // Appends the list and rebuilds the text at once.
    void AddList(CStateTransitionList list);
    // Writes the lists into the text.
    void SerializeXML();
    // Rebuilds the lists from the text read by Deserialize. A text of another root
    // gives no lists and no error; a list element of an unknown kind is logged and
    // skipped. A malformed text raises and leaves no lists.
    void DeserializeXML();
    void ClearLists() noexcept { m_lists.clear(); }

    const std::vector<CStateTransitionList>& GetLists() const noexcept { return m_lists; }

private:
    std::vector<CStateTransitionList> m_lists;
};
