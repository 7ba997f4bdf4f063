#include "kestrovaqx/config/ClientConfigException.h"

#include "platform/base/Text.h"

void CClientConfigException::SetMessage(std::u16string message)
{
    m_message = std::u16string(plat::CutToUnits(message, kMaxMessageUnits));
}
