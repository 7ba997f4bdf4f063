#pragma once
// The exception of the configuration code: a profile that fails its checks, a
// document the parser rejects, a provider that cannot read its source. Thrown by
// value, caught by reference; the message is at most 510 UTF-16 units.
#include <string>
#include <string_view>

#include "common/StringFormatter.h"

class CClientConfigException {
public:
    static constexpr std::size_t kMaxMessageUnits = 510;

    // `format` uses the positional inserts of the string formatter.
    template <class... A>
    explicit CClientConfigException(std::u16string_view format, const A&... args)
    {
        const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
        SetMessage(CStringFormatter::Shared().FormatVNoThrow(format, FormatArgs(list, sizeof...(A))));
    }

    const std::u16string& GetErrorText() const noexcept { return m_message; }

private:
    void SetMessage(std::u16string message);

    std::u16string m_message;
};
