#pragma once
// Internal to the power-scheme store: what the store file holds, its text form and
// the seed that an absent file stands for.
//
// The file is UTF-8 text, one record a line, fields separated by tabs; texts have
// '\\', tab, CR and LF escaped as \\ \t \r \n; GUIDs are in the 36-character form:
//   KestrovaPowerStore	1
//   active	<scheme>
//   subgroup	<guid>	<attributes>	<name>	<description>
//   setting	<subgroup>	<guid>	<attributes>	<default AC>	<default DC>	<name>	<description>
//   range	<setting>	<minimum>	<maximum>	<increment>	<unit>
//   possible	<setting>	<index>	<name>
//   scheme	<guid>	<name>	<description>
//   value	<scheme>	<setting>	<AC index or ->	<DC index or ->
// Records keep their order, which is the enumeration order.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"
#include "platform/com/Guid.h"
#include "platform/power/PowerSchemeStore.h"

namespace plat::power {

struct Subgroup {
    GUID guid;
    DWORD attributes = 0;
    std::u16string name;
    std::u16string description;
};

struct Setting {
    GUID subgroup;
    GUID guid;
    DWORD attributes = 0;
    DWORD defaultAC = 0;
    DWORD defaultDC = 0;
    std::u16string name;
    std::u16string description;
    std::optional<PowerValueRange> range;
    std::map<DWORD, std::u16string> possible; // index -> friendly name
};

struct SchemeValue {
    std::optional<DWORD> ac;
    std::optional<DWORD> dc;
};

struct Scheme {
    GUID guid;
    std::u16string name;
    std::u16string description;
    std::map<GUID, SchemeValue> values; // by setting
};

struct StoreData {
    GUID active = GUID_NULL;
    std::vector<Subgroup> subgroups;
    std::vector<Setting> settings;
    std::vector<Scheme> schemes;

    Subgroup* FindSubgroup(const GUID& guid);
    Setting* FindSetting(const GUID& guid);
    Scheme* FindScheme(const GUID& guid);
    const Subgroup* FindSubgroup(const GUID& guid) const;
    const Setting* FindSetting(const GUID& guid) const;
    const Scheme* FindScheme(const GUID& guid) const;
};

// The machine as it comes: the three default schemes, the Balanced one active,
// and the settings the service knows with their texts, ranges and values.
StoreData DefaultStore();

std::string Serialize(const StoreData& data);
// False for anything that is not a whole, consistent store.
bool Parse(const std::string& text, StoreData* data);

} // namespace plat::power
