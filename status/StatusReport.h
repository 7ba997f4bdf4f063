#pragma once
// The status window's report: what the client service says about itself through
// IClientStatus, as one block of text (lines ended by "\r\n", details indented
// by a tab). Every failure becomes a line of the report; nothing is logged.
//
// Each Build enters a single-threaded apartment of its own, creates its own
// service object (in this process's class table when a class is registered there,
// else from the service over the remoting layer) and releases both before it
// returns. Calls have the remoting layer's deadline; once one call of a report has
// timed out, the report makes no further call and gives each of them its failure
// line with RPC_E_TIMEOUT, so a hung service holds the window for one deadline,
// not one per call.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/IntlHelper/CultureHelper.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"

class CWindowsLocaleTag;

class CStatusReport {
public:
    // Texts go through the process's culture helper (initialised by the program
    // first); times of day through its locale tag (English (United States) when
    // it has none of the Windows kind).
    CStatusReport();

    // The whole report; never throws.
    std::u16string Build();

private:
    template <class... A>
    void Append(std::u16string_view text, const A&... args)
    {
        m_text += m_culture.FormatText(text, args...);
    }
    void AppendFailure(std::u16string_view text, HRESULT hr);
    // The call, unless an earlier one of this report timed out.
    template <class Call>
    HRESULT Guarded(Call call);

    void AddConnection(IClientStatus& status);
    void AddIdentity(IClientStatus& status);
    // False when the client status could not be read (the rest is left out).
    bool AddSettings(IClientStatus& status);

    CCultureHelper& m_culture;
    const CWindowsLocaleTag& m_locale;
    std::u16string m_text;
    bool m_timedOut = false;
};
