#pragma once
// The process's culture: the locale in which dates and numbers are written (set
// as the C run-time locale and the starting thread's locale) and the program's
// resource strings, from the satellite file for that locale when one is installed
// beside the program and from the program's compiled-in table otherwise. Resource
// strings hold positional inserts, so a translation may reorder them.
//
// Every program calls InitInstance once, early, on its starting thread; afterwards
// the helper is only read and may be used from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/IntlHelper/DateTimeFormatter.h"
#include "common/IntlHelper/LocaleTag.h"
#include "common/IntlHelper/StringResourceModule.h"
#include "common/QXLog.h"
#include "common/StringFormatter.h"
#include "platform/nls/Resources.h"

class CCultureHelper {
    QX_CLASS_LOGGER("CCultureHelper")

public:
    // Where the user default tag comes from (nullptr: none configured).
    using DefaultTagSource = std::function<CLocaleTag*()>;

    // The default source is CWindowsLocaleTag::GetUserDefaultTag.
    explicit CCultureHelper(DefaultTagSource defaultTagSource = {});
    ~CCultureHelper();
    CCultureHelper(const CCultureHelper&) = delete;
    CCultureHelper& operator=(const CCultureHelper&) = delete;

    // Initialises the process-wide helper once (module: nullptr for the program;
    // tag: nullptr for the user default) and returns it.
    static CCultureHelper& InitInstance(plat::ModuleHandle module = nullptr, CLocaleTag* tag = nullptr);
    // Raises "CCultureHelper::InitInstance needs to be called before before calling
    // GetInstance" until InitInstance has run.
    static CCultureHelper& GetInstance();

    // Does nothing once the helper is initialised.
    void Init(plat::ModuleHandle module, CLocaleTag* tag);
    bool IsInitialized() const;

    template <class... A>
    std::u16string GetString(std::uint32_t id, const A&... args)
    {
        const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
        return GetStringV(0, id, FormatArgs(list, sizeof...(A)));
    }
    template <class... A>
    std::u16string GetStringFromModule(std::size_t moduleIndex, std::uint32_t id, const A&... args)
    {
        const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
        return GetStringV(moduleIndex, id, FormatArgs(list, sizeof...(A)));
    }
    std::u16string GetStringV(std::size_t moduleIndex, std::uint32_t id, FormatArgs args);

    // The text with its positional inserts filled by the helper's own formatter;
    // a malformed text raises CIntlHelperException.
    template <class... A>
    std::u16string FormatText(std::u16string_view text, const A&... args) const
    {
        const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
        return FormatTextV(text, FormatArgs(list, sizeof...(A)));
    }
    std::u16string FormatTextV(std::u16string_view text, FormatArgs args) const;

    // The module the strings of that resource module come from (its satellite,
    // else the program's), loading it first. An index past the list, or a helper
    // that has no list yet, raises a sanity failure.
    plat::ModuleHandle GetResourceModule(std::size_t index);
    // A resource module for another program module, its satellite looked for in
    // the locale tag's folder and named after the module's file; loaded at once,
    // then appended under the guard. Returns its index.
    std::int64_t AddResourceModule(plat::ModuleHandle module, std::u16string_view localeTag);

    std::u16string GetTimeZone() const;
    std::u16string FormatDateTime(std::int32_t style, std::int64_t time) const;
    std::u16string FormatDateTime(std::int32_t style, const SYSTEMTIME& time) const;

    // The locale Init chose (even when the run-time locale fell back to another).
    CLocaleTag* GetLocaleTag() const;
    plat::ModuleHandle GetModule() const;

    // Tests only: returns the process-wide helper to its state before InitInstance.
    static void ResetInstanceForTesting(DefaultTagSource defaultTagSource = {});

private:
    void Reset();

    DefaultTagSource m_defaultTagSource;
    bool m_initialized = false;
    CStringFormatter m_formatter;
    std::vector<std::unique_ptr<CStringResourceModule>> m_resourceModules;
    CDateTimeFormatter m_dateTimeFormatter;
    CLocaleTag* m_localeTag = nullptr;
    plat::ModuleHandle m_module = nullptr;
    mutable std::recursive_mutex m_mutex;
};

// A string of the process's program module (resource module 0), formatted with
// the arguments; errors as CCultureHelper::GetStringV.
template <class... A>
std::u16string GetResourceString(std::uint32_t id, const A&... args)
{
    return CCultureHelper::GetInstance().GetString(id, args...);
}
