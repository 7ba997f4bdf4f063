#include "pelluvin/messages/CSException.h"

#include "common/ErrorReporting.h"
#include "common/StringFormatter.h"
#include "platform/base/Text.h"

namespace {

constexpr std::size_t kMaxText = 1024;

std::u16string_view CodeFormat(std::int32_t code) noexcept
{
    switch (code) {
    case 0: return u"[{0:%ld}] - Sucess";
    case 2: return u"[{0:%ld}] - Pelluvin communication layer shutdown";
    case 3: return u"[{0:%ld}] - Connection no longer connected";
    case 4: return u"[{0:%ld}] - Operation timed out";
    case 5: return u"[{0:%ld}] - Insufficient buffer size";
    case 6: return u"[{0:%ld}] - Pelluvin communication layer not accepting connections at this time";
    case 7: return u"[{0:%ld}] - Unknown connection";
    default: return u"[{0:%ld}] - Unknown result";
    }
}

} // namespace

CSException::CSException(std::int32_t code, std::int32_t socketError) : m_code(code), m_socketError(socketError)
{
    const CStringFormatter& formatter = CStringFormatter::Shared();
    std::u16string text =
        code == 1 ? formatter.FormatNoThrow(u"[{0:%ld}, {1:%ld}] - {2:%s}", code, socketError,
                                            GetSystemErrorText(static_cast<std::uint32_t>(socketError)))
                  : formatter.FormatNoThrow(CodeFormat(code), code);
    m_text = std::u16string(plat::CutToUnits(text, kMaxText));
}
