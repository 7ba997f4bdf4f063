#pragma once
// The compressed payloads of the wake-up device configuration and its result, the
// client configuration pushed by the server, and the inventory request and answer.
#include <cstdint>
#include <string>

#include "common/QXLog.h"
#include "kestrovaqx/config/ClientConfig.h"
#include "kestrovaqx/config/WakeUpSettings.h"
#include "pelluvin/messages/CompressedMsg.h"
#include "pelluvin/messages/TextMsgBase.h"

// The bytes of an inventory request document.
class CCIMInfoRequestMsg final : public CCompressedMsg {
public:
    static constexpr std::int32_t kType = 51;
    CCIMInfoRequestMsg() noexcept : CCompressedMsg(kType, kMaxRequestUncompressedSize) {}
};

// The inventory answer text.
class CCIMInfoResponseMsg final : public CTextMsgBase {
public:
    static constexpr std::int32_t kType = 52;
    CCIMInfoResponseMsg() noexcept : CTextMsgBase(kType) {}
};

// A "WakeUpSettings" XML text.
class CSetWakeupConfigMsg final : public CTextMsgBase {
public:
    static constexpr std::int32_t kType = 53;
    CSetWakeupConfigMsg() noexcept : CTextMsgBase(kType, kMaxRequestUncompressedSize) {}

    // Sets `settings` to what the text holds over the defaults (all of them, when
    // its root is another element) and returns it. A malformed text raises and
    // leaves `settings` as it was.
    CWakeUpSettings& ParseWakeUpSettings(CWakeUpSettings& settings) const;
};

// A "WakeupConfigResult" XML text; every setter rebuilds it at once.
class CWakeupConfigResultMsg final : public CTextMsgBase {
    QX_CLASS_LOGGER("MsgLib.CWakeupConfigResultMsg")

public:
    static constexpr std::int32_t kType = 54;
    enum : std::int32_t { Success = 0, Warning = 1, Error = 2 };
    enum : std::int32_t { Untried = 0, NoError = 1, UnknownError = 2 };

    CWakeupConfigResultMsg() noexcept : CTextMsgBase(kType) {}

    void SetStatusType(std::int32_t statusType);
    void SetStatusError(std::int32_t statusError);
    void SetResultText(std::u16string text);
    // Writes the values into the text: a status type or error outside the known
    // values is written as "Error" or "Unknown Error".
    void SerializeXML();
    // Takes the values from the text read by Deserialize. A text of another root
    // leaves them as they were; a malformed text raises and leaves them too.
    void DeserializeXML();

    std::int32_t GetStatusType() const noexcept { return m_statusType; }
    std::int32_t GetStatusError() const noexcept { return m_statusError; }
    const std::u16string& GetResultText() const noexcept { return m_resultText; }

private:
    std::int32_t m_statusType = Success;
    std::int32_t m_statusError = NoError;
    std::u16string m_resultText;
};

// The bytes of a ClientConfiguration document, in the encoding it declares.
class CClientConfigurationMsg final : public CCompressedMsg {
public:
    static constexpr std::int32_t kType = 55;
    CClientConfigurationMsg() noexcept : CCompressedMsg(kType, kMaxRequestUncompressedSize) {}

    // Parses the payload into `config`. A document the parser rejects raises its
    // exception and leaves `config` as it was.
    void ParseConfiguration(CClientConfig& config) const;
};
