#include "kestrovaqx/usage/PredictiveControl.h"

#include <algorithm>
#include <cmath>

#include "common/ErrorReporting.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/usage/UsagePolicy.h"
#include "platform/com/remote/CallContext.h"

namespace {

HRESULT CopySlots(const UsageVec& vec, std::uint16_t* values, std::int32_t count)
{
    if (count <= 0) return S_OK;
    if (values == nullptr) return E_POINTER;
    const auto n = static_cast<std::size_t>(std::min(count, kUsageSlots));
    std::copy_n(vec.slots.begin(), n, values);
    return S_OK;
}

// Runs a method's body; nothing thrown leaves the object.
template <class F>
HRESULT Guarded(F&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
        return E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

} // namespace

CPredictiveControl::CPredictiveControl() : CPredictiveControl(UsagePolicy::GetInstance(), CClientConfigMgr::GetInstance())
{
}

CPredictiveControl::CPredictiveControl(UsagePolicy& policy, CClientConfigMgr& config,
                                       std::shared_ptr<const ISessionDirectory> sessions)
    : CDispatchImpl(Members(this)), m_policy(policy), m_config(config), m_sessions(std::move(sessions))
{
}

HRESULT CPredictiveControl::CheckSetter(const char16_t* method) const
{
    plat::RemoteCallContext context;
    if (FAILED(plat::CoGetCallContext(&context))) return S_OK; // the service's own call
    if (context.IsAdministrator() || m_sessions->HasSession(context.uid)) return S_OK;
    Log(qxlog::Warn(), u"{0:%s} refused to the process {1:%d} of uid {2:%u}", std::u16string(method),
        static_cast<std::int32_t>(context.pid), static_cast<std::uint32_t>(context.uid));
    return E_ACCESSDENIED;
}

std::vector<plat::DispMember> CPredictiveControl::Members(CPredictiveControl* self)
{
    // Scripts reach the scalar members; the two arrays are for the interface's callers.
    return {
        {u"AdaptiveThreshold", 3, DISPATCH_PROPERTYGET, 0, 0,
         [self](plat::CDispArgs&) -> plat::DispResult {
             float value = 0;
             if (HRESULT hr = self->get_AdaptiveThreshold(&value); FAILED(hr)) return hr;
             return VARIANT::FromR4(value);
         }},
        {u"AdaptiveThreshold", 3, DISPATCH_PROPERTYPUT, 0, 0,
         [self](plat::CDispArgs& args) -> plat::DispResult {
             VARIANT value;
             if (HRESULT hr = args.Get(0, VT_R4, value); FAILED(hr)) return hr;
             return self->put_AdaptiveThreshold(static_cast<float>(value.RealVal()));
         }},
        {u"SetPresentationMode", 5, DISPATCH_METHOD, 1, 0,
         [self](plat::CDispArgs& args) -> plat::DispResult {
             VARIANT seconds;
             if (HRESULT hr = args.Get(0, VT_I4, seconds); FAILED(hr)) return hr;
             return self->SetPresentationMode(static_cast<std::int32_t>(seconds.IntVal()));
         }},
        {u"GetPresentationModeTimeLeft", 6, DISPATCH_METHOD, 0, 0,
         [self](plat::CDispArgs&) -> plat::DispResult {
             std::int32_t seconds = 0;
             if (HRESULT hr = self->GetPresentationModeTimeLeft(&seconds); FAILED(hr)) return hr;
             return VARIANT::FromI4(seconds);
         }},
        {u"GetAdaptiveStatus", 7, DISPATCH_METHOD, 0, 0,
         [self](plat::CDispArgs&) -> plat::DispResult {
             std::int32_t status = 0;
             if (HRESULT hr = self->GetAdaptiveStatus(&status); FAILED(hr)) return hr;
             return VARIANT::FromI4(status);
         }},
    };
}

HRESULT CPredictiveControl::GetPredictedUsage(std::uint16_t* values, std::int32_t count)
{
    return Guarded([&] { return CopySlots(m_policy.GetPredictedUsage(), values, count); });
}

HRESULT CPredictiveControl::GetCurrentUsage(std::uint16_t* values, std::int32_t count)
{
    return Guarded([&] { return CopySlots(m_policy.GetCurrentUsage(), values, count); });
}

HRESULT CPredictiveControl::get_AdaptiveThreshold(float* value)
{
    if (value == nullptr) return E_POINTER;
    return Guarded([&] {
        *value = static_cast<float>(m_policy.GetAdaptiveThreshold());
        return S_OK;
    });
}

HRESULT CPredictiveControl::put_AdaptiveThreshold(float value)
{
    if (HRESULT hr = CheckSetter(u"put_AdaptiveThreshold"); FAILED(hr)) return hr;
    if (!std::isfinite(value) || value < 0.0f || value > 1.0f) return E_INVALIDARG;
    return Guarded([&] { return m_policy.SetAdaptiveThreshold(value) ? S_OK : E_INVALIDARG; });
}

HRESULT CPredictiveControl::SetPresentationMode(std::int32_t seconds)
{
    if (HRESULT hr = CheckSetter(u"SetPresentationMode"); FAILED(hr)) return hr;
    return Guarded([&] {
        m_policy.SetPresentationMode(seconds);
        return S_OK;
    });
}

HRESULT CPredictiveControl::GetPresentationModeTimeLeft(std::int32_t* seconds)
{
    if (seconds == nullptr) return E_POINTER;
    return Guarded([&] {
        *seconds = m_policy.GetPresentationModeTimeLeft();
        return S_OK;
    });
}

HRESULT CPredictiveControl::GetAdaptiveStatus(std::int32_t* status)
{
    if (status == nullptr) return E_POINTER;
    return Guarded([&] {
        CProfileSettings profile;
        m_config.GetProfileSettings(profile);
        const auto& tasks = profile.GetTasks();
        const bool adaptive = std::any_of(tasks.begin(), tasks.end(), [](const ProfileTaskSettings& task) {
            return task.PowerState == ProfileTaskSettings::Adaptive;
        });
        *status = adaptive ? 1 : 0;
        return S_OK;
    });
}

HRESULT CPredictiveControl::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IPredictiveControl::kIID ? S_OK : S_FALSE;
}

HRESULT RegisterPredictiveControlClass(DWORD* cookie)
{
    CComPtr<IClassFactory> factory = MakeComObject<plat::CClassFactory<CPredictiveControl>>();
    return plat::CoRegisterClass(CLSID_PredictiveControl, kPredictiveControlProgId, factory.Get(), cookie);
}
