// The profile blob made from the service's settings; the blob's reader and
// writer themselves are in kqx_profileblob, which the property page links alone.
#include "common/ErrorReporting.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/QuorlanPowerScheme.h"
#include "kestrovaqx/config/SerializableProfile.h"
#include "platform/base/Text.h"

namespace {

ProfileSchemeRecord::TimeOuts TimeOutsOf(const CPowerSchemeValues& values)
{
    return {values.StandbyAfter, values.MonitorsOffAfter, values.DisksOffAfter, values.HibernateAfter};
}

} // namespace

ProfileSchemeRecord ProfileSchemeRecord::FromScheme(const CQuorlanPowerScheme& scheme)
{
    ProfileSchemeRecord r;
    r.Id = scheme.Id;
    r.Name = std::u16string(plat::CutToUnits(scheme.Name, kNameUnits - 1));
    r.AC = TimeOutsOf(scheme.PluggedIn);
    r.DC = TimeOutsOf(scheme.Batteries);
    r.Guid = scheme.Guid;
    return r;
}

CSerializableProfile::CSerializableProfile(const CProfileSettings& profile) : CSerializableProfile()
{
    Description = profile.GetDescription();
    ShowTaskBarIcon = profile.GetShowTaskBarIcon();
    AllowCustomScheme = profile.GetAllowCustomScheme();
    RequirePasswordOnWake = profile.GetRequirePasswordOnWake();
    Tasks = profile.GetTasks();
    Schemes.reserve(profile.GetSchemes().size());
    for (const auto& scheme : profile.GetSchemes()) Schemes.push_back(ProfileSchemeRecord::FromScheme(scheme));
}
