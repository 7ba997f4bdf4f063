#pragma once
// The flag the adaptive profile task sets and a power change clears. Until the
// usage policy installs itself there is none, and clearing it does nothing.
class IAdaptiveModeFlag {
public:
    virtual void Set() = 0;
    virtual void Clear() = 0;

protected:
    virtual ~IAdaptiveModeFlag() = default;
};

// Installs the flag for the whole process (nullptr removes it); the caller
// keeps it alive while it is installed.
void SetAdaptiveModeFlag(IAdaptiveModeFlag* flag) noexcept;
// The installed flag, or nullptr.
IAdaptiveModeFlag* GetAdaptiveModeFlag() noexcept;
