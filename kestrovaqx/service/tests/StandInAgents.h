#pragma once
// The sessions' stand-in agent (kqx_test_session_agent) as tests of the service
// use it: the real launcher starts it through a script named as the session
// agent's class, it reads what to do from agent-<session id>.conf in a folder
// of the test's, and reports each event as a line "<name> <event>" into the
// FIFO "events" there, which the test reads.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/com/Guid.h"
#include "platform/registry/Registry.h"
#include "platform/session/Session.h"

namespace testsupport {

// Who a session's agent runs as: nobody when the tests run as root.
inline uid_t AgentUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

inline std::string AccountOf(uid_t uid)
{
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::string();
}

// Two active sessions: 5 is the agents' user's (nobody when root), 6 ours.
inline std::vector<plat::wts::SessionRecord> TwoSessions()
{
    auto record = [](DWORD id, uid_t uid) {
        plat::wts::SessionRecord r;
        r.sessionId = id;
        r.state = plat::wts::WTSActive;
        r.userName = plat::Utf8ToUtf16(AccountOf(uid));
        r.domain = u"HOST";
        r.uid = uid;
        return r;
    };
    return {record(5, AgentUid()), record(6, ::geteuid())};
}

class StandInAgents {
public:
    // Makes the folder and its FIFO; false (with the reason) when it cannot.
    bool Create(std::string* why)
    {
        m_folder = (std::filesystem::temp_directory_path() / "kestrova-agents-XXXXXX").string();
        if (::mkdtemp(m_folder.data()) == nullptr) return Fail(why, "mkdtemp");
        ::chmod(m_folder.c_str(), 0777); // the agents write as their users
        const std::string fifo = m_folder + "/events";
        if (::mkfifo(fifo.c_str(), 0666) != 0) return Fail(why, "mkfifo");
        ::chmod(fifo.c_str(), 0666);
        m_events = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_events < 0) return Fail(why, "open the FIFO");
        // Ours keeps the FIFO from reporting a hang-up between agents.
        m_keepOpen = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (m_keepOpen < 0) return Fail(why, "open the FIFO to write");
        return true;
    }
    ~StandInAgents()
    {
        if (m_events >= 0) ::close(m_events);
        if (m_keepOpen >= 0) ::close(m_keepOpen);
        std::error_code ec;
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
    }

    // The session agent's class, in the state root's registry, starts the stand-in.
    bool Install(const ScopedStateRoot& root, std::string* why) const
    {
        std::filesystem::create_directories(root.Join("bin"));
        ::chmod(root.Join("bin").c_str(), 0755);
        const std::string script = root.Join("bin/agent.sh");
        std::ofstream(script) << "#!/bin/sh\nexec " << TEST_SESSION_AGENT_PATH << " register " << m_folder << "\n";
        ::chmod(script.c_str(), 0755);
        HKEY hkey = nullptr;
        const std::u16string key = u"CLSID\\" + plat::GuidToString(CLSID_KestrovaQXSession) + u"\\LocalServer32";
        if (plat::RegCreateKeyEx(HKEY_CLASSES_ROOT, key, 0, KEY_READ | KEY_WRITE, &hkey, nullptr) != ERROR_SUCCESS)
            return Fail(why, "create the class key");
        std::vector<BYTE> bytes;
        for (char16_t c : plat::Utf8ToUtf16(script)) {
            bytes.push_back(static_cast<BYTE>(c & 0xFF));
            bytes.push_back(static_cast<BYTE>(c >> 8));
        }
        bytes.insert(bytes.end(), {0, 0});
        const LONG rc = plat::RegSetValueEx(hkey, u"", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
        plat::RegCloseKey(hkey);
        return rc == ERROR_SUCCESS || Fail(why, "write the class key");
    }

    // The line that has an agent's own calls wait for their answers as long as
    // the hang guard, not the remoting layer's 10 s: for a test of what the
    // service answers, not of how soon it answers on a loaded machine.
    static std::string CallsWaitUnderTheHangGuard()
    {
        return "deadline " + std::to_string(plat::testing::kHangGuard.count() / 1000) + "\n";
    }

    // What the agent of the session does (see the stand-in's lines); whole, so
    // a running agent never reads half of it.
    void Configure(DWORD sessionId, const std::string& lines) const
    {
        const std::string path = m_folder + "/agent-" + std::to_string(sessionId) + ".conf";
        std::ofstream(path + ".part") << lines;
        std::rename((path + ".part").c_str(), path.c_str());
    }

    // The next line starting with the text (lines seen before are searched
    // first, and the one found is taken); empty when none came in time.
    std::string Await(const std::string& start, std::chrono::milliseconds wait = plat::testing::kHangGuard)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
                if (it->rfind(start, 0) == 0) {
                    std::string line = *it;
                    m_lines.erase(it);
                    return line;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            if (ReadSome(static_cast<int>(left.count())) < 0) return {};
        }
    }
    // The lines already written, without waiting, into those seen; then
    // how many start with the text.
    std::size_t Seen(const std::string& start)
    {
        while (ReadSome(0) > 0) {
        }
        return static_cast<std::size_t>(
            std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
    }
    // Of the queries the named agent was asked, those whose message is the
    // text, each as "<target state> <max delay hours>" (the lines already
    // written are read first, without waiting). A call that an agent takes after
    // its query was cancelled says its own query's message: a query with a text
    // of its own never counts such a call of an earlier one.
    std::vector<std::string> Queries(const std::string& name, const std::string& message)
    {
        Seen({});
        const std::string start = name + " query ";
        std::vector<std::string> asked;
        for (const std::string& line : m_lines) {
            if (line.rfind(start, 0) != 0) continue;
            const std::size_t delay = line.find(' ', start.size());
            const std::size_t text = delay == std::string::npos ? delay : line.find(' ', delay + 1);
            if (text != std::string::npos && line.compare(text + 1, std::string::npos, message) == 0)
                asked.push_back(line.substr(start.size(), text - start.size()));
        }
        return asked;
    }
    // Forgets every line written so far.
    void Forget()
    {
        Seen({});
        m_lines.clear();
    }
    const std::deque<std::string>& Lines() const { return m_lines; }
    const std::string& Folder() const { return m_folder; }

private:
    static bool Fail(std::string* why, const char* what)
    {
        if (why) *why = std::string(what) + " failed";
        return false;
    }
    // Bytes read (0 when none came within the wait), -1 on a failure.
    int ReadSome(int waitMs)
    {
        pollfd p{m_events, POLLIN, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0) return errno == EINTR ? 0 : -1;
        if (ready == 0) return 0;
        char buffer[512];
        const ssize_t n = ::read(m_events, buffer, sizeof buffer);
        if (n <= 0) return 0;
        m_partial.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = m_partial.find('\n')) != std::string::npos;) {
            m_lines.push_back(m_partial.substr(0, eol));
            m_partial.erase(0, eol + 1);
        }
        return static_cast<int>(n);
    }

    std::string m_folder;
    int m_events = -1;
    int m_keepOpen = -1;
    std::deque<std::string> m_lines;
    std::string m_partial;
};

} // namespace testsupport
