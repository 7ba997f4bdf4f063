#include "pelluvin/messages/MessageCatalogue.h"

#include <new>

#include "pelluvin/messages/BinaryMsg.h"
#include "pelluvin/messages/ClientInfoMsg.h"
#include "pelluvin/messages/IdentityMsgs.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/VersionMsgs.h"

namespace {

template <class T>
CSMsg* Make() noexcept
{
    return new (std::nothrow) T();
}

template <class T>
constexpr MessageCatalogueRow Row() noexcept
{
    return {T::kType, &Make<T>};
}

constexpr MessageCatalogueRow kCatalogue[] = {
    Row<CRejectConnectMsg>(),
    Row<CClientHasUnsentLogsMsg>(),
    Row<CGetUnsentLogsMsg>(),
    Row<CUnknownMsgTypeMsg>(),
    Row<CSetGroupInfoMsg>(),
    Row<CClientUserLoginMsg>(),
    Row<CChangeServerMsg>(),
    Row<CGetTraceLogsMsg>(),
    Row<CClearTraceLogsMsg>(),
    Row<CClientVersionMsg>(),
    Row<CServerVersionMsg>(),
    Row<CChangeClientIdMsg>(),
    Row<CBinaryMsg>(),
    Row<CClientInfoMsg>(),
    Row<CPingMsg>(),
    Row<CPingAckMsg>(),
    Row<CRequestWOLStatusMsg>(),
};

} // namespace

std::span<const MessageCatalogueRow> MessageCatalogue() noexcept { return kCatalogue; }
