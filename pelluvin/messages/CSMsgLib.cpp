#include "pelluvin/messages/CSMsgLib.h"

#include <memory>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/HeldErrorLines.h"
#include "common/Thread.h"
#include "pelluvin/messages/MalformedMessageLog.h"
#include "platform/base/Text.h"

namespace {

bool Failed(const CSResultClass& result) noexcept { return result.GetResult() != CS_SUCCESS || result.GetSocketError() != 0; }

// Both passes of Serialize; the size first.
std::vector<std::uint8_t> SerializeBody(CSMsg& msg, std::int32_t& size)
{
    size = 0;
    msg.Serialize(size, nullptr);
    if (size < 1) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    msg.Serialize(size, bytes.data());
    return bytes;
}

CMalformedMessageLog& MalformedLog()
{
    static CMalformedMessageLog log;
    return log;
}

void DispatchMessage(ICSEvtListener& listener, const _CSEVENT& event)
{
    ICSMsgFactory* factory = CSMsgLib::GetInstance().GetFactory();
    if (factory == nullptr) return;
    std::unique_ptr<CSMsg> msg = factory->CreateMsg(event.msgType);
    // A frame without a body carries no payload and is not dispatched.
    if (!msg || event.payload == nullptr) return;
    {
        // The reader's own lines are kept until the log's limit for the
        // connection has had its say.
        CHeldErrorLines held;
        bool malformed = false;
        try {
            msg->Deserialize(event.length, event.payload);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Malformed message from client");
            malformed = true;
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"Malformed message from client");
            malformed = true;
        }
        if (!malformed || MalformedLog().Admit(event.socket)) held.Log();
        if (malformed) {
            listener.HandleDeserializeFailure(event.socket, event.msgType);
            return;
        }
    }
    if (event.listenerTimeUp) msg->MarkListenerTimeUp();
    try {
        listener.HandleMessage(event.socket, msg.get());
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Uncaught error in handling message from client");
        listener.HandleUnexpectedError(event.socket, msg.get());
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Uncaught error in handling message from client");
        listener.HandleUnexpectedError(event.socket, msg.get());
    }
}

} // namespace

CSMsgLib& CSMsgLib::GetInstance()
{
    static CSMsgLib instance;
    return instance;
}

CSMsgLib::~CSMsgLib()
{
    // Nothing may run the listener once the library is gone. Without pump
    // threads the transport is left alone: at exit it may be gone already.
    bool running = false;
    {
        std::lock_guard lock(m_pumpMutex);
        running = !m_pumps.empty();
    }
    if (running) StopEventPump();
}

void CSMsgLib::Startup(ICSMsgFactory* factory, ICSEvtListener* listener)
{
    CTraceScope trace(u"CSMsgLib::Startup");
    Shutdown();
    m_factory = factory;
    m_listener = listener;
    if (const CSRESULT result = CSStartup(); result != CS_SUCCESS) throw CSException(result, CSGetLastTransportError());
    std::lock_guard lock(m_pumpMutex);
    try {
        for (std::int32_t i = 0; i < m_pumpThreads; ++i) {
            m_pumps.emplace_back([listener] {
                // Named so that a wake-up count per thread shows the pump's.
                SetCurrentThreadName(u"EventPump");
                CSEvtThreadProc(listener);
            });
        }
    } catch (const std::system_error&) {
        throw CSException(CS_TRANSPORT_ERROR, 0);
    }
}

void CSMsgLib::Shutdown()
{
    CTraceScope trace(u"CSMsgLib::Shutdown");
    CSShutdown();
    JoinPumps();
    m_listener = nullptr;
}

void CSMsgLib::StopEventPump()
{
    CTraceScope trace(u"CSMsgLib::StopEventPump");
    CSStopEventPump();
    JoinPumps();
}

void CSMsgLib::JoinPumps()
{
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(m_pumpMutex);
        pumps.swap(m_pumps);
    }
    for (auto& pump : pumps) {
        if (pump.get_id() == std::this_thread::get_id()) {
            // Called from a handler: this thread ends once the handler returns,
            // and the next stop joins it.
            std::lock_guard lock(m_pumpMutex);
            m_pumps.push_back(std::move(pump));
        } else if (pump.joinable()) {
            pump.join();
        }
    }
}

void CSMsgLib::OnSleep()
{
    CTraceScope trace(u"CSMsgLib::OnSleep");
    CSOnSleep();
}

void CSMsgLib::OnWake()
{
    CTraceScope trace(u"CSMsgLib::OnWake");
    CSOnWake();
}

SOCKET CSMsgLib::Connect(const std::u16string& host, std::int32_t port)
{
    CTraceScope trace(u"CSMsgLib::Connect");
    const std::string narrow = plat::Utf16ToAnsi(host);
    SOCKET sock = INVALID_SOCKET;
    const CSResultClass result = CSConnect(narrow.c_str(), port, &sock);
    if (Failed(result)) throw CSException(result.GetResult(), result.GetSocketError());
    return sock;
}

void CSMsgLib::Disconnect(SOCKET sock)
{
    CTraceScope trace(u"CSMsgLib::Disconnect");
    CSDisconnect(sock);
}

void CSMsgLib::SendMsg(SOCKET sock, CSMsg& msg)
{
    CTraceScope trace(u"CSMsgLib::SendMsg", u"Message Type", plat::AnsiToUtf16(std::to_string(msg.GetType())));
    std::int32_t size = 0;
    const std::vector<std::uint8_t> body = SerializeBody(msg, size);
    if (size < 1) {
        Log(qxlog::Warn(), u"Message was empty, throwing exception");
        throw CSException(CS_EMPTY_MESSAGE, 0);
    }
    const CSResultClass result = CSSend(sock, msg.GetType(), size, body.data());
    if (Failed(result)) {
        CSException failure(result.GetResult(), result.GetSocketError());
        Log(qxlog::Warn(), u"CSSend failed on socket {0:%i} with result = {1:%i}, message = {2:%s}", sock,
            result.GetResult(), failure.GetText());
        throw failure;
    }
}

void CSMsgLib::SendUDPMsg(std::uint16_t port, const char* address, CSMsg& msg)
{
    CTraceScope trace(u"CSMsgLib::SendUDPMsg");
    std::int32_t size = 0;
    const std::vector<std::uint8_t> body = SerializeBody(msg, size);
    if (size < 1) throw CSException(CS_EMPTY_MESSAGE, 0);
    if (const CSRESULT result = CSSendUDP(port, address, msg.GetType(), size, body.data()); result != CS_SUCCESS) {
        throw CSException(result, CSGetLastTransportError());
    }
}

void CSEvtThreadProc(ICSEvtListener* listener)
{
    CTraceScope trace(u"CSEvtThreadProc");
    // The transport has one queue; every pump thread reads it.
    constexpr std::int32_t queueIndex = 0;
    if (listener == nullptr) return;
    for (;;) {
        _CSEVENT event;
        const CSRESULT result = CSGetNextEvent(queueIndex, &event);
        if (result == CS_NO_EVENT) {
            // Asleep until a new event, a stop or the next lingering socket's
            // time, which the following poll closes.
            CSWaitForEvent(queueIndex, kWaitWithoutLimit);
            continue;
        }
        if (result != CS_SUCCESS) break;
        try {
            switch (event.kind) {
            case CS_EVENT_CONNECTED: listener->HandleConnect(event.socket); break;
            case CS_EVENT_DISCONNECTED: listener->HandleDisconnect(event.socket); break;
            case CS_EVENT_MESSAGE: DispatchMessage(*listener, event); break;
            default: break;
            }
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e);
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr);
        }
        CSFreeEvent(&event);
    }
}
