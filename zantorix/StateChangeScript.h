#pragma once
// A script tagged with the kinds of power change (_STATE_CHANGE_TYPE bits) it
// is meant for.
#include <cstdint>

#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "zantorix/Script.h"

class CStateChangeScript : public CScript {
public:
    CStateChangeScript() = default;
    CStateChangeScript(const CStateChangeScript& other) = default;
    CStateChangeScript& operator=(const CStateChangeScript& other) = default;
    ~CStateChangeScript() override = default;

    std::int32_t GetStateChangeTypes() const noexcept { return m_types; }
    void SetStateChangeTypes(std::int32_t types) noexcept { m_types = types; }

    // Takes the text of the service's script object; the name, language and mask
    // stay. A null interface is a sanity failure; a failed read raises its
    // HRESULT and leaves the text as it was.
    void Init(IStateChangeScript* script);

private:
    std::int32_t m_types = 0;
};
