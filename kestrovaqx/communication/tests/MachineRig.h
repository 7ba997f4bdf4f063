#pragma once
// What the communication tests share: a fresh state root, the machine pointed at
// a fixture folder, no MAC address kept from an earlier test, a console user, and
// a scratch machine folder for sources no fixture has.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/communication/MacAddressList.h"
#include "platform/identity/ProcessTable.h"
#include "platform/machine/testsupport/FakeMachine.h"

namespace commtest {

inline std::string Fixture(const std::string& name) { return std::string(MACHINE_FIXTURES_DIR) + "/" + name; }

class MachineRig {
public:
    explicit MachineRig(const std::string& fixture, std::vector<plat::InterfaceAddress> addresses = {})
        : m_machine(std::make_unique<plat::testing::ScopedMachine>(Fixture(fixture), std::move(addresses)))
    {
        ResetPlatformMacTextForTesting();
        auto table = std::make_shared<plat::sec::FakeProcessTable>();
        table->AddProcess(330, u"explorer.exe",
                          plat::sec::MakeInteractiveUserToken(plat::sec::AccountSid(21, 22, 23, 1001), u"KESTROVA",
                                                              u"alice", 1, 0x2001));
        table->SetActiveConsoleSession(1);
        plat::sec::SetProcessTable(table);
    }
    ~MachineRig()
    {
        plat::sec::SetProcessTable(nullptr);
        ResetPlatformMacTextForTesting();
    }

    // Points the machine at another fixture (or a scratch folder) from here on.
    void Use(const std::string& root, std::vector<plat::InterfaceAddress> addresses = {})
    {
        m_machine.reset();
        m_machine = std::make_unique<plat::testing::ScopedMachine>(root, std::move(addresses));
    }

    // Writes a file below a scratch machine folder and returns that folder.
    std::string Scratch(const std::string& relative, const std::string& text)
    {
        const std::filesystem::path path = std::filesystem::path(m_root.Join("machine")) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return m_root.Join("machine");
    }

private:
    testsupport::ScopedStateRoot m_root;
    std::unique_ptr<plat::testing::ScopedMachine> m_machine;
};

} // namespace commtest
