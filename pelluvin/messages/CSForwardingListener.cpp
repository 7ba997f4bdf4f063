#include "pelluvin/messages/CSForwardingListener.h"

#include "common/QXLog.h"

CSForwardingListener::CSForwardingListener(ICSEvtListener* defaultListener) : m_default(defaultListener)
{
    CTraceScope trace(u"CSForwardingListener::CSForwardingListener");
}

CSForwardingListener::~CSForwardingListener()
{
    CTraceScope trace(u"CSForwardingListener::~CSForwardingListener");
    std::lock_guard lock(m_mutex);
    m_listeners.clear();
}

void CSForwardingListener::AddListener(SOCKET sock, ICSMsgListener* listener)
{
    CTraceScope trace(u"CSForwardingListener::AddListener");
    std::lock_guard lock(m_mutex);
    m_listeners[sock] = listener;
}

void CSForwardingListener::RemoveListener(SOCKET sock)
{
    CTraceScope trace(u"CSForwardingListener::RemoveListener");
    std::lock_guard lock(m_mutex);
    m_listeners.erase(sock);
}

void CSForwardingListener::HandleConnect(SOCKET sock)
{
    CTraceScope trace(u"CSForwardingListener::HandleConnect");
    if (m_default != nullptr) m_default->HandleConnect(sock);
}

void CSForwardingListener::HandleDisconnect(SOCKET sock)
{
    CTraceScope trace(u"CSForwardingListener::HandleDisconnect");
    ICSMsgListener* found = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_listeners.find(sock); it != m_listeners.end()) {
            found = it->second;
            m_listeners.erase(it);
        }
    }
    if (found != nullptr) {
        found->HandleDisconnect(sock);
    } else if (m_default != nullptr) {
        m_default->HandleDisconnect(sock);
    }
}

void CSForwardingListener::HandleMessage(SOCKET sock, CSMsg* msg)
{
    CTraceScope trace(u"CSForwardingListener::HandleMessage");
    ICSMsgListener* found = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_listeners.find(sock); it != m_listeners.end()) found = it->second;
    }
    if (found != nullptr) {
        found->HandleMessage(sock, msg);
    } else if (m_default != nullptr) {
        m_default->HandleMessage(sock, msg);
    }
}

void CSForwardingListener::HandleDeserializeFailure(SOCKET sock, std::int32_t msgType)
{
    CTraceScope trace(u"CSForwardingListener::HandleDeserializeFailure");
    if (m_default != nullptr) m_default->HandleDeserializeFailure(sock, msgType);
}

void CSForwardingListener::HandleUnexpectedError(SOCKET sock, CSMsg* msg)
{
    CTraceScope trace(u"CSForwardingListener::HandleUnexpectedError");
    if (m_default != nullptr) m_default->HandleUnexpectedError(sock, msg);
}
