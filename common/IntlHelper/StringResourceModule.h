#pragma once
// One source of resource strings: a module's compiled-in table, or the satellite
// file for the helper's locale when one lies beside the module's file:
// "<folder>/<locale folder>/<base name>.strings" (for the service in "bin" under
// German (Germany): "bin/1031/kestrovaqx.strings"). A satellite replaces the whole
// table; a missing one is no error.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/QXLog.h"
#include "common/StringFormatter.h"
#include "platform/nls/Resources.h"

class CStringResourceModule {
    QX_CLASS_LOGGER("CCultureHelper")

public:
    // The base name is the satellite file's name without ".strings"; empty means
    // the module's own file name without its extension.
    CStringResourceModule(plat::ModuleHandle module, const CStringFormatter* formatter, std::u16string localeFolder,
                          std::u16string baseName = {});

    // Finds the satellite once; later calls return at once.
    void Load();
    // The string of that id, cut to size - 1 units; when there is none, the
    // system's text for the failure (1814: the resource name was not found).
    void LoadStringBuffer(std::uint32_t id, char16_t* buffer, std::size_t size);
    std::u16string GetString(std::uint32_t id);
    std::u16string FormatString(std::uint32_t id, FormatArgs args);

    plat::ModuleHandle GetStringModule() const;
    const std::u16string& GetBaseName() const noexcept { return m_baseName; }

private:
    plat::ModuleHandle m_module;
    plat::ModuleHandle m_stringModule = nullptr;
    std::u16string m_baseName;
    std::u16string m_localeFolder;
    bool m_loaded = false;
    const CStringFormatter* m_formatter;
    mutable std::mutex m_mutex;
};

inline constexpr std::size_t kResourceStringBufferSize = 1024;
