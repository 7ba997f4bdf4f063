#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pelluvin/messages/CSForwardingListener.h"

namespace {

class CNoBodyMsg : public CSMsg {
public:
    CNoBodyMsg() : CSMsg(3) {}
    void Deserialize(std::int32_t, const std::uint8_t*) override {}
};

// Records "<name>.<call>:<socket>" into a shared journal.
class CJournal {
public:
    std::vector<std::string> lines;
    void Add(const std::string& who, const char* what, SOCKET sock)
    {
        lines.push_back(who + "." + what + ":" + std::to_string(sock));
    }
};

class CRecordingEvtListener : public ICSEvtListener {
public:
    explicit CRecordingEvtListener(CJournal& journal) : m_journal(journal) {}
    void HandleConnect(SOCKET sock) override { m_journal.Add("default", "connect", sock); }
    void HandleDisconnect(SOCKET sock) override { m_journal.Add("default", "disconnect", sock); }
    void HandleMessage(SOCKET sock, CSMsg*) override { m_journal.Add("default", "message", sock); }
    void HandleDeserializeFailure(SOCKET sock, std::int32_t) override { m_journal.Add("default", "malformed", sock); }
    void HandleUnexpectedError(SOCKET sock, CSMsg*) override { m_journal.Add("default", "unexpected", sock); }

private:
    CJournal& m_journal;
};

class CRecordingMsgListener : public ICSMsgListener {
public:
    CRecordingMsgListener(CJournal& journal, std::string name) : m_journal(journal), m_name(std::move(name)) {}
    void HandleDisconnect(SOCKET sock) override { m_journal.Add(m_name, "disconnect", sock); }
    void HandleMessage(SOCKET sock, CSMsg*) override
    {
        m_journal.Add(m_name, "message", sock);
        if (onMessage) onMessage(sock);
    }
    std::function<void(SOCKET)> onMessage;

private:
    CJournal& m_journal;
    std::string m_name;
};

using Lines = std::vector<std::string>;

TEST(CSForwardingListenerTest, RoutingTable)
{
    CNoBodyMsg msg;
    const struct {
        const char* name;
        bool withDefault;
        bool registered;
        Lines expected;
    } cases[] = {
        {"per-socket", true, true,
         {"conn.message:7", "default.connect:7", "default.malformed:7", "default.unexpected:7", "conn.disconnect:7",
          "default.message:7", "default.disconnect:7"}},
        {"default only", true, false,
         {"default.message:7", "default.connect:7", "default.malformed:7", "default.unexpected:7",
          "default.disconnect:7", "default.message:7", "default.disconnect:7"}},
        {"none", false, false, {}},
        {"per-socket, no default", false, true, {"conn.message:7", "conn.disconnect:7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CJournal journal;
        CRecordingEvtListener fallback(journal);
        CRecordingMsgListener conn(journal, "conn");
        CSForwardingListener forwarding(c.withDefault ? &fallback : nullptr);
        if (c.registered) forwarding.AddListener(7, &conn);
        forwarding.HandleMessage(7, &msg);
        forwarding.HandleConnect(7);
        forwarding.HandleDeserializeFailure(7, 3);
        forwarding.HandleUnexpectedError(7, &msg);
        forwarding.HandleDisconnect(7);
        // The disconnect removed the registration: late events take the default.
        forwarding.HandleMessage(7, &msg);
        forwarding.HandleDisconnect(7);
        EXPECT_EQ(journal.lines, c.expected);
    }
}

TEST(CSForwardingListenerTest, RegistrationsReplaceAndRemove)
{
    CJournal journal;
    CRecordingEvtListener fallback(journal);
    CRecordingMsgListener first(journal, "first");
    CRecordingMsgListener second(journal, "second");
    CSForwardingListener forwarding(&fallback);
    CNoBodyMsg msg;
    forwarding.AddListener(7, &first);
    forwarding.AddListener(7, &second);
    forwarding.AddListener(8, &first);
    forwarding.HandleMessage(7, &msg);
    forwarding.HandleMessage(8, &msg);
    forwarding.RemoveListener(8);
    forwarding.RemoveListener(9);
    forwarding.HandleMessage(8, &msg);
    EXPECT_EQ(journal.lines, (Lines{"second.message:7", "first.message:8", "default.message:8"}));
}

TEST(CSForwardingListenerTest, HandlerMayRegisterAndRemoveListeners)
{
    CJournal journal;
    CRecordingMsgListener later(journal, "later");
    CRecordingMsgListener first(journal, "first");
    CSForwardingListener forwarding(nullptr);
    first.onMessage = [&](SOCKET sock) {
        forwarding.AddListener(sock + 1, &later);
        forwarding.RemoveListener(sock);
    };
    forwarding.AddListener(7, &first);
    CNoBodyMsg msg;
    forwarding.HandleMessage(7, &msg);
    forwarding.HandleMessage(7, &msg);
    forwarding.HandleMessage(8, &msg);
    EXPECT_EQ(journal.lines, (Lines{"first.message:7", "later.message:8"}));
}

} // namespace
