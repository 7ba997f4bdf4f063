#include "pelluvin/messages/MessageFactory.h"

#include <algorithm>
#include <new>

#include "pelluvin/messages/MessageCatalogue.h"
#include "pelluvin/messages/OneByteMsgs.h"

std::unique_ptr<CSMsg> CMessageFactory::CreateMsg(std::int32_t type)
{
    const auto catalogue = MessageCatalogue();
    const auto row = std::lower_bound(catalogue.begin(), catalogue.end(), type,
                                      [](const MessageCatalogueRow& r, std::int32_t t) { return r.type < t; });
    if (row != catalogue.end() && row->type == type) return std::unique_ptr<CSMsg>(row->create());
    return std::unique_ptr<CSMsg>(new (std::nothrow) CBadMsg());
}
