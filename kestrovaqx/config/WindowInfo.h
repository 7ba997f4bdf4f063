#pragma once
// What the protected-application enumerator tells the matcher about one visible
// top-level window.
#include <cstdint>
#include <string>

#include "common/StringHelpers.h"
#include "platform/base/Text.h"

class CWindowInfo {
public:
    static constexpr std::size_t kMaxTextUnits = 511;

    // Title and class are kept upper-cased and at most 511 units long.
    CWindowInfo(std::uintptr_t window, std::u16string title, std::u16string className, std::uint32_t processId,
                bool runFromNetwork)
        : m_window(window), m_title(plat::CutToUnits(title, kMaxTextUnits)),
          m_class(plat::CutToUnits(className, kMaxTextUnits)), m_processId(processId), m_runFromNetwork(runFromNetwork)
    {
        ToUpper(m_title);
        ToUpper(m_class);
    }

    std::uintptr_t GetWindowHandle() const noexcept { return m_window; }
    std::u16string GetWindowTitle() const { return m_title; }
    std::u16string GetWindowClass() const { return m_class; }
    std::uint32_t GetProcessId() const noexcept { return m_processId; }
    // True when the window's process was started from a network location.
    bool IsRunFromNetwork() const noexcept { return m_runFromNetwork; }

private:
    std::uintptr_t m_window;
    std::u16string m_title;
    std::u16string m_class;
    std::uint32_t m_processId;
    bool m_runFromNetwork;
};
