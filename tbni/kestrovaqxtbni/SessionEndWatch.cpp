#include "tbni/kestrovaqxtbni/SessionEndWatch.h"

#include "common/QXLog.h"

CSessionEndWatch::CSessionEndWatch(DWORD sessionId) : m_watch(sessionId)
{
    using Watching = plat::sec::SessionEndWatch::Watching;
    switch (m_watch.State()) {
    case Watching::Failed:
        LogGlobal(qxlog::Warn(), u"The session's end cannot be watched (errno {0:%d}).", m_watch.Error());
        break;
    case Watching::NoFolder:
        LogGlobal(qxlog::Info(), u"Session {0:%u} has no folder: its end is not watched.", sessionId);
        break;
    case Watching::Yes:
    case Watching::NoSession: break;
    }
}
