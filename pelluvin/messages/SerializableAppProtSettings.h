#pragma once
// The application-protection settings as the server hands them over inside a
// policy entry: a flag and three lists of names. List B names windows (by title
// or class), list C executable images; list A is carried but not used here.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/SerializableObject.h"

class CSerializableAppProtSettings final : public CSerializableObject {
public:
    static constexpr std::int32_t kKind = 2;
    static constexpr std::int32_t kVersion = 1;
    // Longest text of a named value, in bytes; its field also holds the NUL.
    static constexpr std::size_t kMaxValueTextBytes = 255;

    // A number and a narrow text (Windows-1252 bytes). In list B the number is
    // the kind of name: 0 a window title, anything else a window class.
    struct NamedValue {
        std::int32_t Value = 0;
        std::string Text;
        friend bool operator==(const NamedValue&, const NamedValue&) = default;
    };

    CSerializableAppProtSettings() noexcept : CSerializableObject(kKind, kVersion) {}

    using CSerializableObject::Serialize;
    std::size_t GetSize() const override;
    void Serialize(CByteWriter& writer) const override;
    // A body too short to hold the flag leaves the lists empty. Bytes after
    // list C raise "The buffer was larger than expected".
    void OnDeserialize(std::span<const std::uint8_t> body) override;

    // Settings with the given id and Enforce flag protecting, with the action
    // that stops the transition, every window of list B and image of list C
    // (upper-cased), in that order; none when the flag is 0.
    CAppProtSettings ToAppProtSettings(std::int32_t id, bool enforce) const;

    std::int32_t Flag = 1;
    std::vector<NamedValue> ListA;
    std::vector<NamedValue> ListB;
    std::vector<std::string> ListC;
};
