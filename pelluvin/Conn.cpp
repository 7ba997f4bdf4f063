#include "pelluvin/Conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include "pelluvin/EventBuffer.h"

namespace pelluvin {

CSocketDescriptor::~CSocketDescriptor()
{
    if (m_fd >= 0) ::close(m_fd);
}

void CConn::ClearData() noexcept
{
    m_pending.Clear();
    m_state = Open;
}

void CConn::CompleteDisconnect() noexcept
{
    State expected = Disconnecting;
    if (m_state.compare_exchange_strong(expected, Closed)) m_pending.Clear();
}

void CConn::Disconnect(bool markDisconnecting, bool closeNow, CEventBuffer* buffer)
{
    State expected = Open;
    if (!m_state.compare_exchange_strong(expected, markDisconnecting ? Disconnecting : Closed)) return;
    if (!markDisconnecting) m_pending.Clear();
    ::shutdown(m_descriptor->Get(), SHUT_RDWR);
    // Closing now means: when the record goes (a sender may still hold it, and
    // with it the descriptor); lingering means: not before the linger is over.
    if (!closeNow && buffer != nullptr) buffer->AddClosedSocket(m_descriptor);
}

} // namespace pelluvin
