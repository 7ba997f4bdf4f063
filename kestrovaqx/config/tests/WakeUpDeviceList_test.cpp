#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/QuorlanException.h"
#include "common/XMLIterator.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/config/WakeUpDeviceList.h"
#include "kestrovaqx/config/WakeUpSettings.h"
#include "platform/base/Text.h"

namespace {

using Type = WakeUpDeviceType;
using State = WakeUpDeviceState;

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

CWakeUpDevice Device(Type type, State state, std::u16string id = u"ID", std::u16string description = u"Device")
{
    CWakeUpDevice d;
    d.DeviceId = std::move(id);
    d.Description = std::move(description);
    d.DeviceType = type;
    d.State = state;
    return d;
}

// The text of the sanity failure the call raised, as logged.
template <class F>
std::string SanityText(F&& call)
{
    testsupport::ScopedLogCapture capture;
    try {
        call();
    } catch (const CQuorlanException&) {
        for (const auto& m : capture->Messages()) {
            const std::string head = "Failed sanity test \"";
            if (m.rfind(head, 0) == 0) return m.substr(head.size(), m.find("\"; tested at ") - head.size());
        }
        return "<no sanity line>";
    }
    return "<nothing raised>";
}

// Keeps every call as "slot type state id".
class RecordingLogger final : public IWakeUpResultLoggerInterface {
public:
    void LogFailure(const CWakeUpDevice& d) override { Note("failure", d); }
    void LogSuccess(const CWakeUpDevice& d) override { Note("success", d); }
    void LogUnchanged(const CWakeUpDevice& d) override { Note("unchanged", d); }
    std::vector<std::string> calls;

private:
    void Note(const char* slot, const CWakeUpDevice& d)
    {
        calls.push_back(std::string(slot) + " " + std::to_string(static_cast<int>(d.DeviceType)) + " " +
                        std::to_string(static_cast<int>(d.State)) + " " + U8(d.DeviceId));
    }
};

} // namespace

TEST(WakeUpDevice, DeviceIdsAndInstanceNames)
{
    const std::pair<std::u16string, std::string> ids[] = {
        {u"PCI\\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\\3&11583659&1&FE", "VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31"},
        {u"hid\\vid_046d&pid_c077\\7&2a1f5c3b", "VID_046D&PID_C077"},
        {u"ROOT\\\\0000", ""},
        {u"ROOT\\", ""},
        {u"ROOT\\NOSECOND", ""},
        {u"NOBACKSLASH", ""},
        {u"", ""},
    };
    for (const auto& [pnp, id] : ids) EXPECT_EQ(U8(DeviceIdFromPnpId(pnp)), id) << U8(pnp);

    const std::u16string usb = u"USB\\VID_0BDA&PID_8153\\000001000000";
    EXPECT_TRUE(InstanceNameMatchesPnpId(u"USB\\VID_0BDA&PID_8153\\000001000000_0", usb));
    EXPECT_TRUE(InstanceNameMatchesPnpId(u"usb\\vid_0bda&pid_8153\\000001000000_12", usb));
    EXPECT_TRUE(InstanceNameMatchesPnpId(usb, usb));
    EXPECT_FALSE(InstanceNameMatchesPnpId(u"USB\\VID_0BDA&PID_8153\\000002000000_0", usb)) << "an identical twin";
    EXPECT_FALSE(InstanceNameMatchesPnpId(u"USB\\VID_0BDA&PID_8153\\000001000000_", usb));
    EXPECT_FALSE(InstanceNameMatchesPnpId(u"USB\\VID_0BDA&PID_8153\\0000010000001_0", usb));
    EXPECT_FALSE(InstanceNameMatchesPnpId(u"_0", u""));
}

TEST(WakeUpDevice, DescriptiveNames)
{
    const std::u16string forty(40, u'x');
    struct Case {
        Type type;
        std::u16string description;
        std::size_t maximum;
        std::string name;
    } cases[] = {
        {Type::Mice, u"HID-compliant mouse", 128, "HID-compliant mouse (mouse)"},
        {Type::NetworkCards, u"", 128, "(network card)"},
        {Type::NIC2, u"Adapter", 128, "Adapter (NIC2)"},
        {static_cast<Type>(9), u"Thing", 128, "Thing (unknown device)"},
        // maximum 48 with "(mouse)": 40 characters of room; the blank takes one.
        {Type::Mice, std::u16string(39, u'x'), 48, std::string(39, 'x') + " (mouse)"},
        {Type::Mice, forty, 48, std::string(36, 'x') + "... (mouse)"},
        // The smallest maximum: 20 characters of room.
        {Type::Keyboards, forty, 1 + 10 + 20, std::string(16, 'x') + "... (keyboard)"},
        // A cut never splits a surrogate pair.
        {Type::Mice, std::u16string(35, u'y') + u"\U0001F5B1" + forty, 48, std::string(35, 'y') + "... (mouse)"},
    };
    for (const Case& c : cases) {
        const std::u16string name = Device(c.type, State::Configured, u"ID", c.description).GetDescriptiveName(c.maximum);
        EXPECT_EQ(U8(name), c.name) << c.maximum;
        EXPECT_LT(name.size(), c.maximum) << c.name;
    }
    EXPECT_EQ(SanityText([&] { Device(Type::Keyboards, State::Configured).GetDescriptiveName(1 + 10 + 19); }),
              "Buffer is too small.");
    EXPECT_EQ(SanityText([&] { Device(Type::Keyboards, State::Configured, u"", u"").GetDescriptiveName(0); }),
              "Buffer is too small.");
}

TEST(WakeUpDeviceList, FailuresAndSummaries)
{
    const CWakeUpDevice mouse = Device(Type::Mice, State::Configured);
    const CWakeUpDevice keyboard = Device(Type::Keyboards, State::Unchanged);
    const CWakeUpDevice card = Device(Type::NetworkCards, State::Configured);
    struct Case {
        std::vector<CWakeUpDevice> devices;
        bool failures;
        std::string summary;
    } cases[] = {
        {{mouse, keyboard, card}, false, ""},
        {{}, true, "No keyboards found; No mice found; No network cards found"},
        {{mouse, card}, true, "No keyboards found"},
        {{keyboard, card}, true, "No mice found"},
        {{Device(Type::Mice, State::NotSupported), keyboard, Device(Type::NetworkCards, State::Failed), card,
          Device(Type::NetworkCards, State::NoMatchingInstance)},
         true, "Failed to configure: mouse; network card; network card"},
        {{Device(Type::Mice, State::NoneFound), Device(Type::Keyboards, State::Failed)}, true,
         "Failed to configure: mouse; keyboard; No network cards found"},
    };
    for (const Case& c : cases) {
        CWakeUpDeviceList list;
        for (const auto& d : c.devices) list.Add(d);
        EXPECT_EQ(list.HasFailures(), c.failures) << c.summary;
        EXPECT_EQ(U8(list.GetFailureSummary()), c.summary);
    }

    // Append copies, itself included; Clear empties.
    CWakeUpDeviceList list;
    list.Add(mouse);
    list.Append(list);
    EXPECT_EQ(list.size(), 2u);
    list.Clear();
    EXPECT_TRUE(list.empty());
}

TEST(WakeUpDeviceList, ReportResultsSendsPlaceholdersFirstThenEachDevice)
{
    CWakeUpDeviceList list;
    list.Add(Device(Type::Mice, State::Unchanged, u"M"));
    list.Add(Device(Type::Mice, State::NotSupported, u"M2"));
    list.Add(Device(Type::NIC1, State::Configured, u"N")); // not a network card
    RecordingLogger logger;
    list.ReportResults(logger);
    EXPECT_EQ(logger.calls, (std::vector<std::string>{"failure 2 1 ", "failure 3 1 ", "unchanged 1 0 M",
                                                      "failure 1 2 M2", "success 4 5 N"}));

    CWakeUpDeviceList none;
    RecordingLogger empty;
    none.ReportResults(empty);
    EXPECT_EQ(empty.calls, (std::vector<std::string>{"failure 2 1 ", "failure 1 1 ", "failure 3 1 "}));
}

TEST(WakeUpDeviceList, SessionSuccessesAndTheirLogLines)
{
    CWakeUpDeviceList list;
    list.Add(Device(Type::Mice, State::Failed, u"VID_046D&PID_C077", u"HID-compliant mouse"));
    list.Add(Device(Type::Keyboards, State::Configured, u"PNP0303", u"Standard PS/2 Keyboard"));
    list.Add(Device(Type::NetworkCards, State::NotSupported, u"VEN_8086", u"Intel Ethernet"));
    ASSERT_TRUE(list.HasFailures());

    // An unknown id raises and marks nothing, not even the known ids beside it.
    EXPECT_EQ(SanityText([&] { list.ClearSessionSuccesses({u"VID_046D&PID_C077", u"VEN_XXXX"}); }),
              "Invalid device ID of VEN_XXXX.");
    EXPECT_EQ(list[0].State, State::Failed);

    list.ClearSessionSuccesses({u"VID_046D&PID_C077", u"PNP0303", u"VEN_8086"});
    EXPECT_FALSE(list.HasFailures());
    EXPECT_TRUE(list[0].ViaSession);
    EXPECT_FALSE(list[1].ViaSession) << "the service configured it itself";
    EXPECT_TRUE(list[2].ViaSession);
    EXPECT_EQ(list.GetFailureSummary(), u"");

    testsupport::ScopedLogCapture capture;
    list.Add(Device(Type::NIC3, State::Unchanged, u"X", u"Spare"));
    list.Add(Device(Type::Keyboards, State::NoMatchingInstance, u"Y", u"USB Keyboard"));
    list.LogResults();
    std::vector<std::string> lines;
    for (const auto& line : capture->Lines()) {
        if (line.logger == "ClientConfig.CWakeUpDeviceList") lines.push_back(line.level + " " + line.message);
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "WARN Successfully set wake-up configuration using KestrovaSession for: HID-compliant mouse (mouse).",
                  "INFO Successfully set wake-up configuration for: Standard PS/2 Keyboard (keyboard).",
                  "WARN Successfully set wake-up configuration using KestrovaSession for: Intel Ethernet (network card).",
                  "INFO Did not change wake-up configuration for: Spare (NIC3).",
                  "WARN Device does not appear to support wake-up configuration: USB Keyboard (keyboard) (Error=3).",
              }));

    capture->Clear();
    CWakeUpDeviceList().LogResults();
    lines.clear();
    for (const auto& line : capture->Lines()) {
        if (line.logger == "ClientConfig.CWakeUpDeviceList") lines.push_back(line.level + " " + line.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR No keyboards were found via WMI.", "ERROR No mice were found via WMI.",
                                               "ERROR No network cards were found via WMI."}));
}

namespace {

// Reads the document's first element into settings that start as given.
bool Read(std::u16string_view document, CWakeUpSettings& settings)
{
    CXMLIterator it(document);
    it.Next();
    const bool read = settings.DeserializeFromXML(it);
    if (read) {
        EXPECT_EQ(it.GetEventKind(), CXMLIterator::EndOfInput);
    }
    return read;
}

} // namespace

TEST(WakeUpSettingsXml, ServerMessages)
{
    testsupport::ScopedLogCapture capture;
    CWakeUpSettings settings;
    ASSERT_TRUE(Read(u"<WakeUpSettings><SetNIC1>enable</SetNIC1><SetNIC2>disable</SetNIC2><Extra><SetNIC3>enable</SetNIC3>"
                     u"</Extra><SetNIC3>nochange</SetNIC3><WakeByKeyboard>disable</WakeByKeyboard>"
                     u"<WakeByMouse>enable</WakeByMouse></WakeUpSettings>",
                     settings));
    CWakeUpSettings expected;
    expected.SetNIC1 = WakeUpChoice::Enable;
    expected.SetNIC2 = WakeUpChoice::Disable;
    expected.WakeByKeyboard = WakeUpChoice::Disable;
    expected.WakeByMouse = WakeUpChoice::Enable;
    EXPECT_EQ(settings, expected);
    EXPECT_TRUE(capture->Contains("Ignoring unexpected element Extra."));

    // Without children: all five stay nochange.
    CWakeUpSettings empty;
    ASSERT_TRUE(Read(u"<WakeUpSettings/>", empty));
    EXPECT_EQ(empty, CWakeUpSettings());

    // Another element: nothing is read, and the iterator has not moved.
    CWakeUpSettings other = expected;
    CXMLIterator it(u"<SetWakeUp><SetNIC1>disable</SetNIC1></SetWakeUp>");
    it.Next();
    EXPECT_FALSE(other.DeserializeFromXML(it));
    EXPECT_EQ(U8(it.GetElementName()), "SetWakeUp");
    EXPECT_EQ(other, expected);

    // A bad choice or a child with children raises, and leaves the settings as they
    // were even when earlier children had been read.
    const std::pair<std::u16string, std::string> bad[] = {
        {u"<WakeUpSettings><SetNIC2>nochange</SetNIC2><SetNIC1>Enable</SetNIC1></WakeUpSettings>",
         "Unrecognized enumeration value of Enable"},
        {u"<WakeUpSettings><SetNIC2>nochange</SetNIC2><SetNIC1><b/>enable</SetNIC1></WakeUpSettings>",
         "Unexpected event type."},
    };
    for (const auto& [document, text] : bad) {
        CWakeUpSettings kept = expected;
        CXMLIterator bit(document);
        bit.Next();
        EXPECT_EQ(SanityText([&] { kept.DeserializeFromXML(bit); }), text);
        EXPECT_EQ(kept, expected) << text;
    }
}
