#pragma once
// What the protected-application enumerator tells the matcher about one running
// process.
#include <cstdint>
#include <string>

#include "common/StringHelpers.h"

class CProcessInfo {
public:
    // `name` is the executable's file name with its extension; it is kept upper-cased.
    CProcessInfo(bool runFromNetwork, std::u16string name, std::uint32_t processId)
        : m_runFromNetwork(runFromNetwork), m_name(std::move(name)), m_processId(processId)
    {
        ToUpper(m_name);
    }

    // True when the image was started from a network location.
    bool IsRunFromNetwork() const noexcept { return m_runFromNetwork; }
    std::u16string GetProcessName() const { return m_name; }
    std::uint32_t GetProcessId() const noexcept { return m_processId; }

private:
    bool m_runFromNetwork;
    std::u16string m_name;
    std::uint32_t m_processId;
};
