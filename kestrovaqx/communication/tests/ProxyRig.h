#pragma once
// What the tests of the server's commands share: the message library started over
// a factory and a forwarding listener, a communication object whose proxy holds a
// connection to the scripted server (opened by hand, without the connection
// thread), and messages decoded from bodies written field by field.
#include <gtest/gtest.h>

#include <memory>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "kestrovaqx/communication/testsupport/ScriptedServer.h"
#include "pelluvin/messages/CSForwardingListener.h"
#include "pelluvin/messages/CSMsgLib.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/MsgWriter.h"

namespace commtest {

// A message of the type read from the body the function writes.
template <class Msg, class Fill>
std::unique_ptr<Msg> Decoded(Fill fill)
{
    // A writer first counts, then writes into a buffer of that size.
    CMsgWriter counter;
    fill(counter);
    CMsgWriter writer(counter.Size());
    fill(writer);
    const auto body = writer.Data();
    auto msg = std::make_unique<Msg>();
    msg->Deserialize(static_cast<std::int32_t>(body.size()), body.data());
    return msg;
}

template <class Communication = CKestrova4Communication>
class ProxyRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        CSMsgLib::GetInstance().Startup(&factory, &forwarding);
        comm = std::make_unique<Communication>(forwarding);
        Hold();
    }
    void TearDown() override
    {
        CSMsgLib::GetInstance().StopEventPump();
        comm->Stop();
        CSMsgLib::GetInstance().Shutdown();
        comm.reset();
    }

    // Connects the proxy (again) and waits until the server has the connection.
    void Hold()
    {
        const int before = server.Connections();
        ASSERT_TRUE(comm->Proxy().Connect(u"127.0.0.1", server.Port()));
        ASSERT_TRUE(server.AwaitConnections(before + 1));
        held = comm->Proxy().GetSocket();
    }

    // As the event pump hands it over, from the held connection.
    void Deliver(CSMsg& msg) { comm->Proxy().HandleMessage(held, &msg); }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedLogCapture capture;
    ScriptedServer server;
    CMessageFactory factory;
    CSForwardingListener forwarding{nullptr};
    std::unique_ptr<Communication> comm;
    SOCKET held = 0;
};

} // namespace commtest
