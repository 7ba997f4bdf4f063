#pragma once
// The classes-root keys of a COM class that a local server (a program of its own)
// serves: its CLSID key with AppID, ProgIDs and LocalServer32, and both ProgIDs.
// The service and the session agent register theirs through these.
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

struct LocalServerClass {
    CLSID clsid;
    std::u16string description;        // the coclass name and " Class"
    std::u16string progId;             // versioned ("....1")
    std::u16string versionIndependent; // its CurVer is progId
};

// Writes the REG_SZ value into HKEY_CLASSES_ROOT\<key>, creating the key; the
// Win32 code.
LONG SetClassesRootString(std::u16string_view key, std::u16string_view valueName, std::u16string_view value);

// Makes the class's CLSID key afresh (CLSID itself stays) and writes its ProgIDs.
// "Programmable" and TypeLib are written only when asked for.
HRESULT RegisterLocalServerClass(const LocalServerClass& served, std::u16string_view appId,
                                 std::u16string_view programPath, bool programmable = false,
                                 const std::optional<GUID>& typeLib = std::nullopt);
// Deletes the class's CLSID key and both ProgIDs.
void RemoveLocalServerClass(const LocalServerClass& served);
