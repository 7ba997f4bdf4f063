#pragma once
// The message library: message objects out as frames and datagrams through the
// transport, and the event-pump thread that turns received events into message
// objects for the event listener. Transport failures raise CSException.
//
// The pump threads belong to the library: StopEventPump and Shutdown join them,
// so no pump thread outlives the library or calls a listener that was forgotten.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/QXLog.h"
#include "pelluvin/Pelluvin.h"
#include "pelluvin/messages/CSException.h"
#include "pelluvin/messages/ICSEvtListener.h"
#include "pelluvin/messages/ICSMsgFactory.h"

class CSMsgLib {
    QX_CLASS_LOGGER("MsgLib.CSMsgLib")
public:
    static CSMsgLib& GetInstance();

    CSMsgLib() = default;
    virtual ~CSMsgLib();
    CSMsgLib(const CSMsgLib&) = delete;
    CSMsgLib& operator=(const CSMsgLib&) = delete;

    // Shuts down first, then starts the transport and the pump. Neither pointer
    // is owned; both must outlive the next Shutdown.
    void Startup(ICSMsgFactory* factory, ICSEvtListener* listener);
    void Shutdown();
    void StopEventPump();
    void OnSleep();
    void OnWake();

    SOCKET Connect(const std::u16string& host, std::int32_t port);
    void Disconnect(SOCKET sock);
    void SendMsg(SOCKET sock, CSMsg& msg);
    void SendUDPMsg(std::uint16_t port, const char* address, CSMsg& msg);

    ICSMsgFactory* GetFactory() const noexcept { return m_factory; }

private:
    // Joins every pump thread but the calling one (a handler may stop the pump).
    void JoinPumps();

    std::atomic<ICSMsgFactory*> m_factory{nullptr};
    std::atomic<ICSEvtListener*> m_listener{nullptr};
    std::int32_t m_pumpThreads = 1;
    std::mutex m_pumpMutex;
    std::vector<std::thread> m_pumps;
};

// The body of an event-pump thread: until the transport stops its queue, each
// event goes to the listener (messages built by the library's factory).
void CSEvtThreadProc(ICSEvtListener* listener);
