#include "platform/power/PowerSchemeStore.h"

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerStoreCache.h"
#include "platform/power/PowerStoreData.h"
#include "platform/power/StateFile.h"
#include "platform/stateroot/StateRoot.h"

namespace {

using plat::power::Scheme;
using plat::power::Setting;
using plat::power::StoreData;
using plat::power::Subgroup;

// Serialises this process's store operations; the lock file serialises processes.
std::mutex g_storeLock;

std::mutex g_failureLock;
std::vector<plat::PowerFailure> g_failures;

DWORD Fail(DWORD code)
{
    plat::SetLastError(code);
    return code;
}

// An injected failure for this call, if any.
bool Injected(const char* function, std::initializer_list<const GUID*> guids, DWORD* code)
{
    std::lock_guard<std::mutex> guard(g_failureLock);
    for (auto it = g_failures.begin(); it != g_failures.end(); ++it) {
        if (it->function != function) continue;
        if (it->target) {
            bool hit = false;
            for (const GUID* g : guids) hit = hit || (g && *g == *it->target);
            if (!hit) continue;
        }
        *code = it->code;
        plat::SetLastError(it->lastError.value_or(it->code));
        if (it->count > 0 && --it->count == 0) g_failures.erase(it);
        return true;
    }
    return false;
}

// The store as this process last read it, checked against the file at each use.
plat::power::StoreCache g_cache;

DWORD Query(const char* function, std::initializer_list<const GUID*> guids,
            const std::function<DWORD(const StoreData&)>& read)
{
    DWORD code = 0;
    if (Injected(function, guids, &code)) return code;
    std::lock_guard<std::mutex> guard(g_storeLock);
    DWORD rc = g_cache.Load(plat::PowerSchemeStorePath());
    if (rc == ERROR_SUCCESS) rc = read(g_cache.Data());
    return rc == ERROR_SUCCESS ? rc : Fail(rc);
}

// Loads, changes and (when the change succeeds) saves the store under the lock.
DWORD Change(const char* function, std::initializer_list<const GUID*> guids,
             const std::function<DWORD(StoreData&)>& change)
{
    DWORD code = 0;
    if (Injected(function, guids, &code)) return code;
    std::lock_guard<std::mutex> guard(g_storeLock);
    DWORD rc = plat::EnsureStateFolder("power");
    if (rc != ERROR_SUCCESS) return Fail(rc);
    const std::string path = plat::PowerSchemeStorePath();
    plat::power::StateFileLock lock(path + ".lock");
    if (lock.Error() != ERROR_SUCCESS) return Fail(lock.Error());
    rc = g_cache.Load(path);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    StoreData data = g_cache.Data();
    rc = change(data);
    if (rc == ERROR_SUCCESS) {
        // A change that leaves the file as it is (the service sets every value
        // again after each wake) costs no rewrite and no flush.
        std::string text = plat::power::Serialize(data);
        if (text != g_cache.Text()) {
            rc = plat::power::WriteStateFile(path, text, plat::kPowerSchemeStoreMaxSize, 0644);
            if (rc == ERROR_SUCCESS) g_cache.Stored(path, std::move(data), std::move(text));
        }
    }
    return rc == ERROR_SUCCESS ? rc : Fail(rc);
}

// The setting a value call addresses; a given subgroup must be the setting's own.
template <typename Data> // StoreData, or const StoreData for a read
auto* FindSetting(Data& data, const GUID* subgroup, const GUID* setting)
{
    auto* s = data.FindSetting(*setting);
    return !s || (subgroup && s->subgroup != *subgroup) ? nullptr : s;
}

// The setting a catalogue write addresses, made when its subgroup exists.
Setting* FindOrMakeSetting(StoreData& data, const GUID* subgroup, const GUID* setting)
{
    if (Setting* s = data.FindSetting(*setting)) return (subgroup && s->subgroup != *subgroup) ? nullptr : s;
    if (!subgroup || !data.FindSubgroup(*subgroup)) return nullptr;
    Setting s;
    s.subgroup = *subgroup;
    s.guid = *setting;
    data.settings.push_back(std::move(s));
    return &data.settings.back();
}

DWORD ReadIndex(const char* function, bool ac, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                DWORD* index)
{
    if (!scheme || !setting || !index) return Fail(ERROR_INVALID_PARAMETER);
    return Query(function, {scheme, subgroup, setting}, [&](const StoreData& data) -> DWORD {
        const Scheme* sc = data.FindScheme(*scheme);
        const Setting* s = FindSetting(data, subgroup, setting);
        if (!sc || !s) return ERROR_FILE_NOT_FOUND;
        const auto it = sc->values.find(*setting);
        const std::optional<DWORD> own =
            it == sc->values.end() ? std::nullopt : (ac ? it->second.ac : it->second.dc);
        *index = own.value_or(ac ? s->defaultAC : s->defaultDC);
        return ERROR_SUCCESS;
    });
}

DWORD WriteIndex(const char* function, bool ac, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                 DWORD index)
{
    if (!scheme || !setting) return Fail(ERROR_INVALID_PARAMETER);
    return Change(function, {scheme, subgroup, setting}, [&](StoreData& data) -> DWORD {
        Scheme* sc = data.FindScheme(*scheme);
        if (!sc || !FindSetting(data, subgroup, setting)) return ERROR_FILE_NOT_FOUND;
        auto& value = sc->values[*setting];
        (ac ? value.ac : value.dc) = index;
        return ERROR_SUCCESS;
    });
}

DWORD WriteDefaultIndex(const char* function, bool ac, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                        DWORD index)
{
    if (!scheme || !setting) return Fail(ERROR_INVALID_PARAMETER);
    // The scheme names a personality, which stays when its default scheme is deleted.
    if (*scheme != GUID_TYPICAL_POWER_SAVINGS && *scheme != GUID_MAX_POWER_SAVINGS && *scheme != GUID_MIN_POWER_SAVINGS)
        return Fail(ERROR_INVALID_PARAMETER);
    return Change(function, {scheme, subgroup, setting}, [&](StoreData& data) -> DWORD {
        Setting* s = FindOrMakeSetting(data, subgroup, setting);
        if (!s) return ERROR_FILE_NOT_FOUND;
        (ac ? s->defaultAC : s->defaultDC) = index;
        return ERROR_SUCCESS;
    });
}

// The name or description field a text call addresses (see the header); a
// write's (create) makes the setting when its subgroup exists.
template <typename Data> // StoreData, or const StoreData for a read
auto TextField(Data& data, const GUID* scheme, const GUID* subgroup, const GUID* setting, bool description,
               bool create) -> std::conditional_t<std::is_const_v<Data>, const std::u16string*, std::u16string*>
{
    if (setting) {
        auto* s = FindSetting(data, subgroup, setting);
        if constexpr (!std::is_const_v<Data>) {
            if (!s && create) s = FindOrMakeSetting(data, subgroup, setting);
        }
        if (!s) return nullptr;
        return description ? &s->description : &s->name;
    }
    if (subgroup && (!scheme || *subgroup != NO_SUBGROUP_GUID)) {
        auto* g = data.FindSubgroup(*subgroup);
        if (!g) return nullptr;
        return description ? &g->description : &g->name;
    }
    if (!scheme) return nullptr;
    auto* sc = data.FindScheme(*scheme);
    if (!sc) return nullptr;
    return description ? &sc->description : &sc->name;
}

DWORD ReadText(const char* function, bool description, const GUID* scheme, const GUID* subgroup,
               const GUID* setting, std::u16string* text)
{
    if (!text || (!scheme && !subgroup && !setting)) return Fail(ERROR_INVALID_PARAMETER);
    return Query(function, {scheme, subgroup, setting}, [&](const StoreData& data) -> DWORD {
        const std::u16string* field = TextField(data, scheme, subgroup, setting, description, false);
        if (!field) return ERROR_FILE_NOT_FOUND;
        *text = *field;
        return ERROR_SUCCESS;
    });
}

DWORD WriteText(const char* function, bool description, const GUID* scheme, const GUID* subgroup,
                const GUID* setting, std::u16string_view text)
{
    if (!scheme && !subgroup && !setting) return Fail(ERROR_INVALID_PARAMETER);
    return Change(function, {scheme, subgroup, setting}, [&](StoreData& data) -> DWORD {
        std::u16string* field = TextField(data, scheme, subgroup, setting, description, true);
        if (!field) return ERROR_FILE_NOT_FOUND;
        *field = std::u16string(text);
        return ERROR_SUCCESS;
    });
}

} // namespace

namespace plat {

std::string PowerSchemeStorePath() { return StatePath("power/schemes.txt"); }

DWORD PowerGetActiveScheme(GUID* active)
{
    if (!active) return Fail(ERROR_INVALID_PARAMETER);
    return Query("PowerGetActiveScheme", {}, [&](const StoreData& data) -> DWORD {
        *active = data.active;
        return ERROR_SUCCESS;
    });
}

DWORD PowerSetActiveScheme(const GUID* scheme)
{
    if (!scheme) return Fail(ERROR_INVALID_PARAMETER);
    return Change("PowerSetActiveScheme", {scheme}, [&](StoreData& data) -> DWORD {
        if (!data.FindScheme(*scheme)) return ERROR_FILE_NOT_FOUND;
        data.active = *scheme;
        return ERROR_SUCCESS;
    });
}

DWORD PowerReadACValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD* index)
{
    return ReadIndex("PowerReadACValueIndex", true, scheme, subgroup, setting, index);
}

DWORD PowerReadDCValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD* index)
{
    return ReadIndex("PowerReadDCValueIndex", false, scheme, subgroup, setting, index);
}

DWORD PowerWriteACValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD index)
{
    return WriteIndex("PowerWriteACValueIndex", true, scheme, subgroup, setting, index);
}

DWORD PowerWriteDCValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD index)
{
    return WriteIndex("PowerWriteDCValueIndex", false, scheme, subgroup, setting, index);
}

DWORD PowerReadFriendlyName(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::u16string* name)
{
    return ReadText("PowerReadFriendlyName", false, scheme, subgroup, setting, name);
}

DWORD PowerWriteFriendlyName(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::u16string_view name)
{
    return WriteText("PowerWriteFriendlyName", false, scheme, subgroup, setting, name);
}

DWORD PowerReadDescription(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::u16string* text)
{
    return ReadText("PowerReadDescription", true, scheme, subgroup, setting, text);
}

DWORD PowerWriteDescription(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::u16string_view text)
{
    return WriteText("PowerWriteDescription", true, scheme, subgroup, setting, text);
}

DWORD PowerDuplicateScheme(const GUID* source, GUID* destination)
{
    if (!source || !destination) return Fail(ERROR_INVALID_PARAMETER);
    return Change("PowerDuplicateScheme", {source, destination}, [&](StoreData& data) -> DWORD {
        const Scheme* from = data.FindScheme(*source);
        if (!from) return ERROR_FILE_NOT_FOUND;
        GUID target = *destination;
        if (target == GUID_NULL) {
            do {
                if (FAILED(plat::CoCreateGuid(&target))) return ERROR_GEN_FAILURE;
            } while (data.FindScheme(target));
        } else if (data.FindScheme(target)) {
            return ERROR_ALREADY_EXISTS;
        }
        Scheme copy = *from;
        copy.guid = target;
        data.schemes.push_back(std::move(copy));
        *destination = target;
        return ERROR_SUCCESS;
    });
}

DWORD PowerDeleteScheme(const GUID* scheme)
{
    if (!scheme) return Fail(ERROR_INVALID_PARAMETER);
    return Change("PowerDeleteScheme", {scheme}, [&](StoreData& data) -> DWORD {
        for (auto it = data.schemes.begin(); it != data.schemes.end(); ++it) {
            if (it->guid != *scheme) continue;
            if (data.active == *scheme) return ERROR_ACCESS_DENIED;
            data.schemes.erase(it);
            return ERROR_SUCCESS;
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

DWORD PowerEnumerate(DWORD accessFlags, const GUID* subgroup, DWORD index, GUID* out)
{
    if (!out) return Fail(ERROR_INVALID_PARAMETER);
    return Query("PowerEnumerate", {subgroup}, [&](const StoreData& data) -> DWORD {
        std::vector<GUID> items;
        if (accessFlags == ACCESS_SCHEME) {
            for (const auto& s : data.schemes) items.push_back(s.guid);
        } else if (accessFlags == ACCESS_SUBGROUP) {
            for (const auto& g : data.subgroups) items.push_back(g.guid);
        } else if (accessFlags == ACCESS_INDIVIDUAL_SETTING) {
            if (!subgroup) return ERROR_INVALID_PARAMETER;
            if (!data.FindSubgroup(*subgroup)) return ERROR_FILE_NOT_FOUND;
            for (const auto& s : data.settings)
                if (s.subgroup == *subgroup) items.push_back(s.guid);
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        if (index >= items.size()) return ERROR_NO_MORE_ITEMS;
        *out = items[index];
        return ERROR_SUCCESS;
    });
}

DWORD PowerCreateSetting(const GUID* subgroup, const GUID* setting)
{
    if (!subgroup || !setting) return Fail(ERROR_INVALID_PARAMETER);
    return Change("PowerCreateSetting", {subgroup, setting}, [&](StoreData& data) -> DWORD {
        if (*subgroup == *setting) {
            if (data.FindSubgroup(*subgroup)) return ERROR_ALREADY_EXISTS;
            data.subgroups.push_back(Subgroup{*subgroup, 0, {}, {}});
            return ERROR_SUCCESS;
        }
        if (!data.FindSubgroup(*subgroup)) return ERROR_FILE_NOT_FOUND;
        if (data.FindSetting(*setting)) return ERROR_ALREADY_EXISTS;
        FindOrMakeSetting(data, subgroup, setting);
        return ERROR_SUCCESS;
    });
}

DWORD PowerCreatePossibleSetting(const GUID* subgroup, const GUID* setting, DWORD index)
{
    if (!setting) return Fail(ERROR_INVALID_PARAMETER);
    return Change("PowerCreatePossibleSetting", {subgroup, setting}, [&](StoreData& data) -> DWORD {
        Setting* s = FindOrMakeSetting(data, subgroup, setting);
        if (!s) return ERROR_FILE_NOT_FOUND;
        s->possible.emplace(index, std::u16string());
        return ERROR_SUCCESS;
    });
}

DWORD PowerWritePossibleFriendlyName(const GUID* subgroup, const GUID* setting, DWORD index, std::u16string_view name)
{
    if (!setting) return Fail(ERROR_INVALID_PARAMETER);
    return Change("PowerWritePossibleFriendlyName", {subgroup, setting}, [&](StoreData& data) -> DWORD {
        Setting* s = FindOrMakeSetting(data, subgroup, setting);
        if (!s) return ERROR_FILE_NOT_FOUND;
        s->possible[index] = std::u16string(name);
        return ERROR_SUCCESS;
    });
}

DWORD PowerReadPossibleFriendlyName(const GUID* subgroup, const GUID* setting, DWORD index, std::u16string* name)
{
    if (!setting || !name) return Fail(ERROR_INVALID_PARAMETER);
    return Query("PowerReadPossibleFriendlyName", {subgroup, setting}, [&](const StoreData& data) -> DWORD {
        const Setting* s = FindSetting(data, subgroup, setting);
        if (!s) return ERROR_FILE_NOT_FOUND;
        const auto it = s->possible.find(index);
        if (it == s->possible.end()) return ERROR_FILE_NOT_FOUND;
        *name = it->second;
        return ERROR_SUCCESS;
    });
}

DWORD PowerWriteACDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD index)
{
    return WriteDefaultIndex("PowerWriteACDefaultIndex", true, scheme, subgroup, setting, index);
}

DWORD PowerWriteDCDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD index)
{
    return WriteDefaultIndex("PowerWriteDCDefaultIndex", false, scheme, subgroup, setting, index);
}

DWORD PowerReadSettingAttributes(const GUID* subgroup, const GUID* setting, DWORD* attributes)
{
    if ((!subgroup && !setting) || !attributes) return Fail(ERROR_INVALID_PARAMETER);
    return Query("PowerReadSettingAttributes", {subgroup, setting}, [&](const StoreData& data) -> DWORD {
        if (setting) {
            const Setting* s = FindSetting(data, subgroup, setting);
            if (!s) return ERROR_FILE_NOT_FOUND;
            *attributes = s->attributes;
        } else {
            const Subgroup* g = data.FindSubgroup(*subgroup);
            if (!g) return ERROR_FILE_NOT_FOUND;
            *attributes = g->attributes;
        }
        return ERROR_SUCCESS;
    });
}

DWORD PowerWriteSettingAttributes(const GUID* subgroup, const GUID* setting, DWORD attributes)
{
    if (!subgroup && !setting) return Fail(ERROR_INVALID_PARAMETER);
    return Change("PowerWriteSettingAttributes", {subgroup, setting}, [&](StoreData& data) -> DWORD {
        if (setting) {
            Setting* s = FindOrMakeSetting(data, subgroup, setting);
            if (!s) return ERROR_FILE_NOT_FOUND;
            s->attributes = attributes;
        } else {
            Subgroup* g = data.FindSubgroup(*subgroup);
            if (!g) return ERROR_FILE_NOT_FOUND;
            g->attributes = attributes;
        }
        return ERROR_SUCCESS;
    });
}

DWORD PowerReadValueRange(const GUID* subgroup, const GUID* setting, PowerValueRange* range)
{
    if (!setting || !range) return Fail(ERROR_INVALID_PARAMETER);
    return Query("PowerReadValueRange", {subgroup, setting}, [&](const StoreData& data) -> DWORD {
        const Setting* s = FindSetting(data, subgroup, setting);
        if (!s || !s->range) return ERROR_FILE_NOT_FOUND;
        *range = *s->range;
        return ERROR_SUCCESS;
    });
}

PowerSchemeStoreCounts PowerSchemeStoreCountsForTesting()
{
    std::lock_guard<std::mutex> guard(g_storeLock);
    return PowerSchemeStoreCounts{g_cache.Reads(), g_cache.Parses()};
}

void PowerInjectFailure(PowerFailure failure)
{
    std::lock_guard<std::mutex> guard(g_failureLock);
    g_failures.push_back(std::move(failure));
}

void PowerClearInjectedFailures()
{
    std::lock_guard<std::mutex> guard(g_failureLock);
    g_failures.clear();
}

} // namespace plat
