#include "common/IntlHelper/CultureHelper.h"

#include "common/ErrorReporting.h"
#include "common/IntlHelper/IntlHelperError.h"
#include "common/IntlHelper/MutexLock.h"
#include "common/IntlHelper/WindowsLocaleTag.h"
#include "common/StringHelpers.h"
#include "platform/nls/Locale.h"

namespace {

CCultureHelper& ProcessHelper()
{
    static CCultureHelper helper;
    return helper;
}

} // namespace

CCultureHelper::CCultureHelper(DefaultTagSource defaultTagSource) : m_defaultTagSource(std::move(defaultTagSource))
{
    if (!m_defaultTagSource) m_defaultTagSource = [] { return CWindowsLocaleTag::GetUserDefaultTag(); };
}

CCultureHelper::~CCultureHelper() = default;

CCultureHelper& CCultureHelper::InitInstance(plat::ModuleHandle module, CLocaleTag* tag)
{
    CCultureHelper& helper = ProcessHelper();
    helper.Init(module, tag);
    return helper;
}

CCultureHelper& CCultureHelper::GetInstance()
{
    CCultureHelper& helper = ProcessHelper();
    if (!helper.IsInitialized())
        ThrowSanityFailureA(QX_HERE, "CCultureHelper::InitInstance needs to be called before before calling GetInstance");
    return helper;
}

void CCultureHelper::ResetInstanceForTesting(DefaultTagSource defaultTagSource)
{
    CCultureHelper& helper = ProcessHelper();
    std::lock_guard lock(helper.m_mutex);
    helper.Reset();
    helper.m_defaultTagSource = defaultTagSource ? std::move(defaultTagSource)
                                                 : DefaultTagSource([] { return CWindowsLocaleTag::GetUserDefaultTag(); });
}

void CCultureHelper::Reset()
{
    m_resourceModules.clear();
    m_initialized = false;
    m_localeTag = nullptr;
    m_module = nullptr;
}

bool CCultureHelper::IsInitialized() const
{
    std::lock_guard lock(m_mutex);
    return m_initialized;
}

void CCultureHelper::Init(plat::ModuleHandle module, CLocaleTag* tag)
{
    CTraceScope trace(u"CCultureHelper::Init");
    std::lock_guard lock(m_mutex);
    if (m_initialized) return;

    m_resourceModules.clear();
    m_module = module ? module : plat::GetProgramModule();

    CLocaleTag* defaultTag = m_defaultTagSource();
    if (const std::string problem = plat::TakeMachineLocaleProblem(); !problem.empty())
        Log(qxlog::Warn(), u"{0:%s}", FromUtf8(problem));
    if (defaultTag == nullptr) {
        Log(qxlog::Warn(), u"Could not get default machine locale; defaulting to English (US)");
        defaultTag = CWindowsLocaleTag::GetEnglishUSTag();
    }
    m_localeTag = tag ? tag : defaultTag;

    if (!plat::SetCrtLocale(m_localeTag->GetCLocaleString())) {
        if (m_localeTag == defaultTag) {
            Log(qxlog::Warn(), u"_tsetlocale() failed for default locale '{0:%s}'", defaultTag->GetCLocaleString());
        } else {
            const std::u16string fallbacks[] = {defaultTag->GetCLocaleString(), u"English_United States.1252"};
            bool set = false;
            for (const auto& name : fallbacks) {
                Log(qxlog::Warn(), u"_tsetlocale() failed; using locale '{0:%s}' for date and number formatting", name);
                if ((set = plat::SetCrtLocale(name))) break;
            }
            if (!set)
                Log(qxlog::Error(),
                    u"_tsetlocale() failed; default program locale will be used for date and number formatting");
        }
    }

    m_resourceModules.push_back(std::make_unique<CStringResourceModule>(m_module, &m_formatter, m_localeTag->GetTag()));
    m_localeTag->UpdateThreadLocale();
    m_initialized = true;
}

std::u16string CCultureHelper::GetStringV(std::size_t moduleIndex, std::uint32_t id, FormatArgs args)
{
    CStringResourceModule* module = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (moduleIndex >= m_resourceModules.size())
            ThrowIntlHelperException(QX_HERE, u"String resource does not exist", kIntlResourceMissing);
        module = m_resourceModules[moduleIndex].get();
        if (module == nullptr) ThrowIntlHelperException(QX_HERE, u"String resource is null", kIntlResourceMissing);
    }
    return module->FormatString(id, args);
}

std::u16string CCultureHelper::GetTimeZone() const { return m_dateTimeFormatter.GetTimeZone(); }

std::u16string CCultureHelper::FormatDateTime(std::int32_t style, std::int64_t time) const
{
    return m_dateTimeFormatter.FormatDateTime(style, time);
}

std::u16string CCultureHelper::FormatDateTime(std::int32_t style, const SYSTEMTIME& time) const
{
    return m_dateTimeFormatter.FormatDateTime(style, time);
}

CLocaleTag* CCultureHelper::GetLocaleTag() const
{
    std::lock_guard lock(m_mutex);
    return m_localeTag;
}

plat::ModuleHandle CCultureHelper::GetModule() const
{
    std::lock_guard lock(m_mutex);
    return m_module;
}

std::u16string CCultureHelper::FormatTextV(std::u16string_view text, FormatArgs args) const
{
    return m_formatter.FormatV(text, args);
}

plat::ModuleHandle CCultureHelper::GetResourceModule(std::size_t index)
{
    CStringResourceModule* module = nullptr;
    {
        CMutexLock lock(m_mutex);
        if (m_resourceModules.empty())
            ThrowSanityFailureA(QX_HERE, "m_pstringResources is null during call to CCultureHelper::GetResourceModule");
        if (index >= m_resourceModules.size())
            ThrowSanityFailure(QX_HERE, u"Resource module {0:%u} requested of {1:%u}", index,
                               m_resourceModules.size());
        module = m_resourceModules[index].get();
    }
    // Modules are only ever appended, so the pointer outlives the guard.
    module->Load();
    return module->GetStringModule();
}

std::int64_t CCultureHelper::AddResourceModule(plat::ModuleHandle module, std::u16string_view localeTag)
{
    auto added = std::make_unique<CStringResourceModule>(module, &m_formatter, std::u16string(localeTag));
    added->Load();
    CMutexLock lock(m_mutex);
    m_resourceModules.push_back(std::move(added));
    return static_cast<std::int64_t>(m_resourceModules.size()) - 1;
}
