// Fuzz entry point of the message readers. An input is a type number (4 bytes,
// little-endian) and a body. The factory's message reads the body; a rejected
// body must end in the readers' own exception. A body that was accepted is
// written out again in two passes, and what was written must read back: anything
// else (another exception, a crash, a sanitizer report) is a finding. The
// application-protection blobs of an accepted policy message go through the blob
// reader and the conversion under the same rules, and the XML texts of the state
// transitions, the wake-up settings and the wake-up result go through their
// readers; a text those refuse must end in a sanity failure as well. So does an
// inventory request through the request reader. The MAC texts of an accepted
// wake-on-LAN message go through the MAC-text reader, which must take only the
// 17-character form and give back the digits it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "common/testsupport/QuietEventLog.h"
#include "common/QuorlanException.h"
#include "common/XMLIterator.h"
#include "kestrovaqx/communication/CIMRequest.h"
#include "kestrovaqx/config/WakeUpSettings.h"
#include "pelluvin/messages/CompressedMsg.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "pelluvin/messages/MacText.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/SerializableAppProtSettings.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "pelluvin/messages/StateTransitionsMsg.h"
#include "pelluvin/messages/WOLMsg.h"

namespace {

void ReadBlob(const std::vector<std::uint8_t>& payload)
{
    CSerializableAppProtSettings blob;
    try {
        blob.Deserialize(payload);
    } catch (const CQuorlanException&) {
        return;
    }
    (void)blob.ToAppProtSettings(1, true);
    const auto written = blob.Serialize();
    if (written.size() != blob.GetSize() + 8) std::abort();
    CSerializableAppProtSettings again;
    try {
        again.Deserialize(written);
    } catch (const CQuorlanException&) {
        std::abort();
    }
}

// True when the reader took the text; a refused text must end in the readers'
// own exception.
template <class F>
bool ReadXml(F&& read)
{
    try {
        read();
    } catch (const CQuorlanException&) {
        return false;
    }
    return true;
}

void ReadMac(std::u16string_view text)
{
    MacBytes mac{};
    if (!ReadMacText(text, mac)) return;
    if (text.size() != kMacTextLength) std::abort();
    constexpr char16_t kDigits[] = u"0123456789abcdef";
    for (std::size_t group = 0; group < mac.size(); ++group) {
        const char16_t high = text[group * 3], low = text[group * 3 + 1];
        const auto lower = [](char16_t c) { return c >= u'A' && c <= u'F' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
        if (lower(high) != kDigits[mac[group] >> 4] || lower(low) != kDigits[mac[group] & 15]) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testsupport::QuietEventLogOnce();
    if (size < 4 || size - 4 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
    const auto type = static_cast<std::int32_t>(static_cast<std::uint32_t>(data[0]) | (data[1] << 8) |
                                                (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24));
    const std::uint8_t* body = size > 4 ? data + 4 : nullptr;
    const auto length = static_cast<std::int32_t>(size - 4);

    CMessageFactory factory;
    auto message = factory.CreateMsg(type);
    if (!message) return 0;
    try {
        message->Deserialize(length, body);
    } catch (const CQuorlanException&) {
        return 0;
    }
    if (const auto* policy = dynamic_cast<const CSetPolicyMsg*>(message.get())) {
        for (const auto& entry : policy->Entries) {
            if (entry.Kind == 4) ReadBlob(entry.Payload);
        }
    }
    if (auto* transitions = dynamic_cast<CClientStateTransitionsMsg*>(message.get())) {
        // A refused text leaves no list behind.
        if (!ReadXml([&] { transitions->DeserializeXML(); }) && !transitions->GetLists().empty()) std::abort();
    } else if (auto* result = dynamic_cast<CWakeupConfigResultMsg*>(message.get())) {
        (void)ReadXml([&] { result->DeserializeXML(); });
    } else if (const auto* wakeUp = dynamic_cast<const CSetWakeupConfigMsg*>(message.get())) {
        CWakeUpSettings settings;
        (void)ReadXml([&] { wakeUp->ParseWakeUpSettings(settings); });
    } else if (const auto* inventory = dynamic_cast<const CCIMInfoRequestMsg*>(message.get())) {
        (void)ReadXml([&] {
            const auto payload = inventory->GetUncompressed();
            CXMLIterator it(payload.data(), payload.size());
            it.Next();
            CCIMRequestData request;
            if (!request.DeserializeFromXML(it)) return;
            // Whatever was taken is fit for a query and an element name.
            for (const auto& [ns, cls] : request.GetClasses()) {
                if (!IsValidWmiNamespace(ns) || !IsValidWmiName(cls.GetClassName()) || !cls.IsValid()) std::abort();
                for (const auto& name : cls.GetProperties()) {
                    if (!IsValidWmiName(name)) std::abort();
                }
            }
        });
    } else if (const auto* wol = dynamic_cast<const CWOLMsg*>(message.get())) {
        for (const auto& pair : wol->Addresses) ReadMac(pair.second);
        for (const auto& name : wol->Names) ReadMac(name);
    }

    // A compressed message read from an empty body stays empty, and an empty one
    // is never written (its size pass alone reports 8).
    if (const auto* compressed = dynamic_cast<const CCompressedMsg*>(message.get())) {
        if (compressed->GetUncompressed().empty()) return 0;
    }

    std::int32_t needed = 0;
    message->Serialize(needed, nullptr);
    if (needed != message->GetSize()) std::abort();
    if (needed <= 0) return 0;
    std::vector<std::uint8_t> written(static_cast<std::size_t>(needed));
    std::int32_t filled = needed;
    message->Serialize(filled, written.data());
    if (filled != needed) std::abort();
    auto again = factory.CreateMsg(type);
    if (!again) return 0;
    try {
        again->Deserialize(needed, written.data());
    } catch (const CQuorlanException&) {
        std::abort();
    }
    return 0;
}
