#include "kestrovaqx/config/ConfigExceptionRecorder.h"

#include "kestrovaqx/Store/EventStore.h"

void CEventStoreExceptionRecorder::SaveException(CExceptionRecord& record)
{
    (m_store != nullptr ? *m_store : CEventStore::GetInstance()).SaveException(record);
}
