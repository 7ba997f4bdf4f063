#pragma once
// The profile and the protection policy as an earlier release kept them: each a
// whole ClientConfiguration document in a string value below the service key,
// of which only the one section counts.
#include <optional>

#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "platform/registry/Registry.h"

// The Brindle section of the document in "BrindleXML" of the sub-key "Profile".
// Nothing when the sub-key, the value or the section is missing or the value is
// not a text; a document that does not parse raises the parser's exception.
std::optional<CProfileSettings> ReadProfileSettingsFromRegistry(HKEY serviceKey);
// The AppProtection section of the document in "PolicyXML" of the sub-key
// "AppProtSettings", with the same rules.
std::optional<CAppProtSettings> ReadAppProtSettingsFromRegistry(HKEY serviceKey);
