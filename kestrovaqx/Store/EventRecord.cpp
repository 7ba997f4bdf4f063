#include "kestrovaqx/Store/EventRecord.h"

#include "common/ErrorReporting.h"

void CEventRecord::Clear()
{
    m_time = CTimeStamp();
    m_sequenceNumber = -1;
    m_eventType = EventNotSpecified;
    m_eventCause = CauseNone;
}

void CEventRecord::SanityTest()
{
    if (m_eventType == EventNotSpecified) ThrowSanityFailure(QX_HERE, u"Event type was not specified.");
    if (m_sequenceNumber <= 0) ThrowSanityFailure(QX_HERE, u"Sequence was not specified.");
    if (m_time.Seconds == 0) ThrowSanityFailure(QX_HERE, u"Time stamp is invalid.");
}
