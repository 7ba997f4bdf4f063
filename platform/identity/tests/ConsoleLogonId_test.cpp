#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/stateroot/TempStateRoot.h"

using namespace plat::sec;

namespace {

void WriteText(const std::string& text) { std::ofstream(SimulatedConsoleFilePath(), std::ios::trunc) << text; }

// A logon's mark goes with the record and comes back as written; a record
// written before logons were marked is still read, as one without a mark.
TEST(SimulatedConsoleLogonId, KeptWithTheLogonAndOptional)
{
    plat::testing::TempStateRoot root;
    SimulatedConsole alice{u"alice"};
    alice.logonTime = 1767225600;
    alice.logonId = 0x0123456789abcdefull;
    ASSERT_EQ(WriteSimulatedConsole(alice), ERROR_SUCCESS);
    std::optional<SimulatedConsole> console;
    ASSERT_EQ(ReadSimulatedConsole(&console), ERROR_SUCCESS);
    ASSERT_TRUE(console);
    EXPECT_EQ(console->logonId, alice.logonId);
    EXPECT_EQ(console->logonTime, alice.logonTime);

    WriteText("KestrovaConsoleSession\t1\nUser\talice\nLogon\t1767225600\nDisplay\t:0\n");
    ASSERT_EQ(ReadSimulatedConsole(&console), ERROR_SUCCESS);
    ASSERT_TRUE(console);
    EXPECT_EQ(console->userName, u"alice");
    EXPECT_EQ(console->logonTime, 1767225600);
    EXPECT_EQ(console->logonId, 0u);
    EXPECT_EQ(console->display, ":0");

    const struct {
        const char* line;
        std::optional<std::uint64_t> id; // none: not a whole record
    } cases[] = {
        {"LogonId\tffffffffffffffff", 0xffffffffffffffffull},
        {"LogonId\tA", 0xaull},
        {"LogonId\t1ffffffffffffffff", std::nullopt},
        {"LogonId\t", std::nullopt},
        {"LogonId\t0", std::nullopt},
        {"LogonId\t12g4", std::nullopt},
        {"LogonId\t12\nLogonId\t12", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        WriteText(std::string("KestrovaConsoleSession\t1\nUser\talice\n") + c.line + "\n");
        const DWORD rc = ReadSimulatedConsole(&console);
        if (!c.id) {
            EXPECT_EQ(rc, ERROR_INVALID_DATA);
            continue;
        }
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(console->logonId, *c.id);
    }
}

// Draws in the order given.
class FixedRandom final : public plat::IRandom {
public:
    explicit FixedRandom(std::vector<std::uint32_t> draws) : m_draws(std::move(draws)) {}
    std::uint32_t Next() override { return m_next < m_draws.size() ? m_draws[m_next++] : 1; }

private:
    std::vector<std::uint32_t> m_draws;
    std::size_t m_next = 0;
};

// 0 stands for a logon without a mark: a new logon never gets it.
TEST(SimulatedConsoleLogonId, ANewLogonsMarkIsNeverZero)
{
    FixedRandom random({0, 0, 0, 7});
    plat::SetRandom(&random);
    const std::uint64_t id = NewLogonId();
    plat::SetRandom(nullptr);
    EXPECT_EQ(id, 7u);
}

} // namespace
