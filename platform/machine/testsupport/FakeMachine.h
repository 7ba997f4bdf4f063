#pragma once
// For tests: a made-up list of interface addresses, and the machine's sources
// pointed at a fixture folder for the life of one object.
#include <utility>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/machine/Machine.h"

namespace plat::testing {

class FakeInterfaceAddresses final : public IInterfaceAddressSource {
public:
    explicit FakeInterfaceAddresses(std::vector<InterfaceAddress> addresses, DWORD error = ERROR_SUCCESS)
        : m_addresses(std::move(addresses)), m_error(error)
    {
    }
    bool List(std::vector<InterfaceAddress>* addresses, DWORD* error) override
    {
        if (m_error != ERROR_SUCCESS) {
            *error = m_error;
            return false;
        }
        *addresses = m_addresses;
        return true;
    }

private:
    std::vector<InterfaceAddress> m_addresses;
    DWORD m_error;
};

inline InterfaceAddress Ipv4(std::string name, std::array<BYTE, 4> address, std::array<BYTE, 4> mask)
{
    return InterfaceAddress{std::move(name), address, mask};
}

class ScopedMachine {
public:
    ScopedMachine(std::string root, std::vector<InterfaceAddress> addresses = {})
    {
        SetMachineSourcesForTesting(
            MachineSources{std::move(root), std::make_shared<FakeInterfaceAddresses>(std::move(addresses))});
    }
    ~ScopedMachine() { SetMachineSourcesForTesting({}); }
    ScopedMachine(const ScopedMachine&) = delete;
    ScopedMachine& operator=(const ScopedMachine&) = delete;
};

} // namespace plat::testing
