#pragma once
// The service's access to the machine's power schemes (implemented by
// CVistaPowerSchemeUtils). Every operation runs on the caller's thread and raises
// the system's exceptions on failure: COSException for a failed power call,
// CQuorlanException for a sanity failure.
#include <string>
#include <string_view>
#include <vector>

#include "kestrovaqx/power/PowerScheme.h"
#include "platform/com/Guid.h"

class IPowerSchemeUtils {
public:
    virtual void SetActivePowerScheme(const std::u16string& guid) = 0;
    // Creates the scheme when it does not exist (a copy of the active scheme with
    // the scheme's name and description), then writes its values, its
    // require-password flag and the managed marker, and activates it on request.
    virtual void CreatePowerScheme(const CPowerScheme& scheme, bool setActive, bool managed) = 0;
    virtual std::u16string GetActivePowerSchemeID() = 0;
    virtual CPowerScheme GetPowerScheme(const std::u16string& guid) = 0;
    virtual void GetAllPowerSchemes(std::vector<CPowerScheme>& schemes) = 0;
    // A scheme that does not exist is no error.
    virtual void DeletePowerScheme(const std::u16string& guid) = 0;
    // Every managed scheme but the active one.
    virtual void DeleteManagedPowerSchemes() = 0;
    virtual bool IsOnBatteryPower() = 0;
    virtual bool DoesSchemeExist(const std::u16string& guid) = 0;
    // Whether the scheme carries the service's managed marker; a utility that
    // keeps no marker manages none.
    virtual bool GetKestrovaManagesScheme(const std::u16string& /*guid*/) { return false; }
    // Keeps the machine awake for the longer of the active scheme's sleep and
    // hibernate time-outs on the current power source.
    virtual void PreventSleepForSchemeTimeout() = 0;
    virtual ~IPowerSchemeUtils() = default;
    // Ends a keep-awake period at once (the service calls it when it stops).
    virtual void CancelPreventSleep() = 0;
};

// The process-wide instance (never null; callers do not free it).
IPowerSchemeUtils* GetPowerSchemeUtils();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 characters, lower case, no braces).
// False with the thread's last error set when the conversion fails.
bool GUIDtoWString(const GUID& guid, std::u16string& text);
// The opposite direction; braces are not accepted. A failure raises an OS error
// naming "WStringToGUID".
GUID WStringToGUID(std::u16string_view text);
