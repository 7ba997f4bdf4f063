#pragma once
// A communication object connected to the scripted server as a version 5
// server's client: one adapter (MAC texts 00-1a-2b-3c-4d-5e and -5f), a member
// of a directory domain, a manual clock, an event store under the state root.
// Wake-on-LAN traffic goes to two datagram receivers on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "kestrovaqx/communication/testsupport/DatagramReceiver.h"
#include "kestrovaqx/communication/testsupport/ScriptedServer.h"
#include "kestrovaqx/communication/tests/MachineRig.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"
#include "pelluvin/TransportOptions.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/VersionMsgs.h"
#include "platform/base/Text.h"
#include "platform/machine/ADSystemInfo.h"

namespace commtest {

class CommunicationRig : public ::testing::Test {
protected:
    // The UDP listener's waits last as long as the test: it never times up.
    CommunicationRig() : rig("desktop", {plat::testing::Ipv4("eno1", {192, 168, 1, 20}, {255, 255, 255, 0})})
    {
        SetListenerWaitStep(std::chrono::minutes(10));
    }
    // Before SetUp: each of the listener's waits lasts a millisecond.
    void ShortenListenerWaits() { SetListenerWaitStep(std::chrono::milliseconds(1)); }

    void SetUp() override
    {
        plat::SetClock(&clock);
        key = configvalues::OpenServiceKey(configvalues::kServiceKey, KEY_ALL_ACCESS, true);
        ASSERT_TRUE(key);
        SetText(key.Get(), u"ServerName", u"127.0.0.1");
        const DWORD port = server.Port();
        ASSERT_EQ(plat::RegSetValueEx(key.Get(), u"ServerPort", REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4), 0);
        HKEY raw = nullptr;
        ASSERT_EQ(plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, plat::kADSystemInfoKey, 0, KEY_ALL_ACCESS, &raw, nullptr), 0);
        plat::RegKey membership(raw);
        SetText(membership.Get(), u"ComputerName", u"CN=PC1,DC=kestrova,DC=example");
        SetText(membership.Get(), u"DomainShortName", u"KESTROVA");
        store.Open(plat::AnsiToUtf16(std::getenv("KESTROVA_ROOT")), u"EventStore.dat");
        CSMsgLib::GetInstance().Startup(&factory, &forwarding);
        comm = std::make_unique<CKestrova4Communication>(forwarding);
        comm->SetEventStore(&store);
        comm->SetWakeOnLanOptions({"127.0.0.1", packets.Port(), broadcasts.Port()});
        server.Reply(CClientVersionMsg::kType, {VersionReply()});
    }
    void TearDown() override
    {
        CSMsgLib::GetInstance().StopEventPump();
        comm->Stop();
        CSMsgLib::GetInstance().Shutdown();
        comm.reset();
        CSSetUDPPort(0);
        CClientConfigMgr::GetInstance().SetWOLProxy(false);
        pelluvin::SetTransportOptions(savedTransport);
        plat::SetClock(nullptr);
    }

    // Until the connection sequence is through (connect, client info, login).
    void Connect()
    {
        comm->Init();
        ASSERT_TRUE(capture->AwaitContains("Successfully completed connection sequence."));
        ASSERT_TRUE(server.AwaitFrames(4));
    }

    void SetListenerWaitStep(std::chrono::milliseconds step)
    {
        pelluvin::TransportOptions transport = savedTransport;
        transport.udpWaitStep = step;
        pelluvin::SetTransportOptions(transport);
    }

    static Bytes VersionReply()
    {
        CServerVersionMsg msg;
        msg.SetVersion({5, 0, 0, 0, 274});
        return FrameOf(msg);
    }

    static void SetText(HKEY where, const char16_t* name, std::u16string text)
    {
        text.push_back(u'\0');
        ASSERT_EQ(plat::RegSetValueEx(where, name, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                      static_cast<DWORD>(2 * text.size())),
                  0);
    }

    const pelluvin::TransportOptions savedTransport = pelluvin::GetTransportOptions();
    MachineRig rig;
    testsupport::ScopedLogCapture capture;
    plat::ManualClock clock;
    plat::RegKey key;
    CEventStore store{&clock};
    ScriptedServer server;
    DatagramReceiver broadcasts;
    DatagramReceiver packets;
    CMessageFactory factory;
    CSForwardingListener forwarding{nullptr};
    std::unique_ptr<CKestrova4Communication> comm;
};

} // namespace commtest
