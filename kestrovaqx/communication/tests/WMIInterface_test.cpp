#include "kestrovaqx/communication/WMIInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/QuorlanException.h"
#include "common/XMLIterator.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/communication/tests/InventoryRig.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace {

using commtest::InventoryRig;
using plat::wmi::WmiCall;

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

CCIMRequestData Parse(const std::string& xml)
{
    CXMLIterator it(xml.data(), xml.size());
    it.Next();
    CCIMRequestData request;
    EXPECT_TRUE(request.DeserializeFromXML(it));
    return request;
}

std::string Gather(const std::string& xml, std::vector<std::u16string>* errors = nullptr)
{
    std::u16string out;
    std::vector<std::u16string> ignored;
    CWMIInterface wmi;
    wmi.GatherClassData(Parse(xml), out, errors ? *errors : ignored);
    return U8(out);
}

const std::string kRegistryParams = "<RegistryParams>\n"
                                    "<Param Name=\"*SpeedDuplex\" CurrentValue=\"0\" ParamDesc=\"Speed &amp; Duplex\" "
                                    "default=\"0\" type=\"enum\" >\n"
                                    "<Enum Name=\"Auto Negotiation\" Value=\"0\"/>\n"
                                    "<Enum Name=\"10 Mbps &lt;Half&gt;\" Value=\"1\"/>\n"
                                    "</Param>\n"
                                    "<Param Name=\"NetworkAddress\" ParamDesc=\"Locally Administered Address\" type=\"edit\" >\n"
                                    "</Param>\n"
                                    "</RegistryParams>\n";

TEST(WMIInterface, GoldenAnswer)
{
    InventoryRig rig;
    const std::string answer = Gather(
        "<KestrovaInventory>"
        "<Class Name=\"Win32_Keyboard\" Namespace=\"root\\cimv2\" PropertyList=\"Exclude\"><Property Name=\"PNPDeviceID\"/></Class>"
        "<Class Name=\"Kestrova_TestArrays\" Namespace=\"root\\cimv2\" PropertyList=\"All\"/>"
        "<Class Name=\"Win32_NetworkAdapterConfiguration\" Namespace=\"root\\cimv2\" PropertyList=\"Include\">"
        "<Property Name=\"Index\"/><Property Name=\"IPAddress\"/><Property Name=\"NoSuchProperty\"/></Class>"
        "<Class Name=\"Win32_NetworkAdapter\" Namespace=\"root\\cimv2\" PropertyList=\"Include\">"
        "<Property Name=\"Name\"/><Property Name=\"Index\"/></Class>"
        "<Class Name=\"Win32_NoSuchClass\" Namespace=\"root\\cimv2\" PropertyList=\"All\"/>"
        "</KestrovaInventory>");
    const std::string expected =
        "<Inventory>\n"
        "<Win32_Keyboard>\n"
        "<Win32_KeyboardInstance>\n"
        "\t<DeviceID>ACPI\\PNP0303\\4&amp;1D401FB5&amp;0</DeviceID>\n"
        "\t<Description>Keyboard &lt;PS/2&gt;</Description>\n"
        "\t<NumberOfFunctionKeys vt_type=\"3\" cim_type=\"18\">12</NumberOfFunctionKeys>\n"
        "<MSPower_DeviceWakeEnable>\n"
        "\t<Active vt_type=\"11\" cim_type=\"11\">-1</Active>\n"
        "\t<Enable vt_type=\"11\" cim_type=\"11\">0</Enable>\n"
        "</MSPower_DeviceWakeEnable>\n"
        "</Win32_KeyboardInstance>\n"
        "</Win32_Keyboard>\n"
        "<Kestrova_TestArrays>\n"
        "<Kestrova_TestArraysInstance>\n"
        "\t<Id>&lt;first&gt;</Id>\n"
        "\t<Codes vt_type=\"8195\" cim_type=\"8195\">\r\n"
        "\t\t<element name=\"Codes\">-5</element>\r\n"
        "\t\t<element name=\"Codes\">7</element>\r\n"
        "\t</Codes>\n"
        "\t<Ports vt_type=\"8195\" cim_type=\"8210\">\r\n"
        "\t\t<element name=\"Ports\">80</element>\r\n"
        "\t\t<element name=\"Ports\">65535</element>\r\n"
        "\t</Ports>\n"
        "\t<Names vt_type=\"8200\" cim_type=\"8200\">\r\n"
        "\t\t<element name=\"Names\">a&lt;b</element>\r\n"
        "\t\t<element name=\"Names\">c&amp;d</element>\r\n"
        "\t</Names>\n"
        "\t<Empty vt_type=\"8200\" cim_type=\"8200\">\t</Empty>\n"
        "\t<Levels vt_type=\"8209\" cim_type=\"8209\"/>\n"
        "\t<NullNames vt_type=\"1\" cim_type=\"8200\"/>\n"
        "\t<Note vt_type=\"1\" cim_type=\"8\"/>\n"
        "\t<Count vt_type=\"19\" cim_type=\"19\">3</Count>\n"
        "</Kestrova_TestArraysInstance>\n"
        "</Kestrova_TestArrays>\n"
        "<Win32_NetworkAdapterConfiguration>\n"
        "<Win32_NetworkAdapterConfigurationInstance>\n"
        "\t<IPAddress vt_type=\"8200\" cim_type=\"8200\">\r\n"
        "\t\t<element name=\"IPAddress\">192.168.1.20</element>\r\n"
        "\t\t<element name=\"IPAddress\">fe80::1</element>\r\n"
        "\t</IPAddress>\n"
        "\t<Index vt_type=\"19\" cim_type=\"19\">1</Index>\n" +
        kRegistryParams +
        "</Win32_NetworkAdapterConfigurationInstance>\n"
        "</Win32_NetworkAdapterConfiguration>\n"
        "<Win32_NetworkAdapter>\n"
        "<Win32_NetworkAdapterInstance>\n"
        "\t<Index vt_type=\"19\" cim_type=\"19\">1</Index>\n"
        "\t<Name>Intel(R) Ethernet &lt;I219-LM&gt;</Name>\n"
        "<MSPower_DeviceEnable>\n"
        "\t<Active vt_type=\"11\" cim_type=\"11\">-1</Active>\n"
        "\t<Enable vt_type=\"0\" cim_type=\"0\"/>\n"
        "</MSPower_DeviceEnable>\n"
        "<MSPower_DeviceWakeEnable>\n"
        "\t<Active vt_type=\"11\" cim_type=\"11\">-1</Active>\n"
        "\t<Enable vt_type=\"11\" cim_type=\"11\">-1</Enable>\n"
        "</MSPower_DeviceWakeEnable>\n"
        "<MSNdis_DeviceWakeOnMagicPacketOnly>\n"
        "\t<Active vt_type=\"11\" cim_type=\"11\">-1</Active>\n"
        "\t<EnableWakeOnMagicPacketOnly vt_type=\"11\" cim_type=\"11\">0</EnableWakeOnMagicPacketOnly>\n"
        "</MSNdis_DeviceWakeOnMagicPacketOnly>\n" +
        kRegistryParams +
        "</Win32_NetworkAdapterInstance>\n"
        "</Win32_NetworkAdapter>\n"
        "</Inventory>\n";
    EXPECT_EQ(answer, expected);

    // What the server reads back: a well-formed document.
    const std::u16string wide = plat::Utf8ToUtf16(answer);
    CXMLIterator it(wide);
    while (it.Next()) {
    }
}

TEST(WMIInterface, TimeOutsAreAskedAgainFourTimesInARow)
{
    const std::string request = "<KestrovaInventory><Class Name=\"Win32_Keyboard\" Namespace=\"root\\cimv2\" "
                                "PropertyList=\"Include\"><Property Name=\"Description\"/></Class></KestrovaInventory>";
    struct Case {
        int timeouts;
        bool instance;
    } cases[] = {{0, true}, {4, true}, {5, false}};
    for (const Case& c : cases) {
        InventoryRig rig;
        rig.repository->InjectTimeouts(u"Win32_Keyboard", c.timeouts);
        const std::string answer = Gather(request);
        EXPECT_EQ(answer.find("<Win32_Keyboard>\n") != std::string::npos, true) << c.timeouts;
        EXPECT_EQ(answer.find("<Win32_KeyboardInstance>") != std::string::npos, c.instance) << c.timeouts;
        // A time-out left over would show at the next query of the class.
        EXPECT_FALSE(rig.repository->TakeTimeout(u"Win32_Keyboard")) << c.timeouts;
    }
}

TEST(WMIInterface, AnUnreachableNamespaceIsAnErrorAndItsClassesAreLeftOut)
{
    InventoryRig rig;
    std::vector<std::u16string> errors;
    const std::string answer = Gather("<KestrovaInventory>"
                                      "<Class Name=\"Win32_Keyboard\" Namespace=\"root\\nothing\" PropertyList=\"All\"/>"
                                      "<Class Name=\"Win32_PointingDevice\" Namespace=\"root\\cimv2\" PropertyList=\"All\"/>"
                                      "<Class Name=\"Other\" Namespace=\"root\\nothing\" PropertyList=\"All\"/>"
                                      "</KestrovaInventory>",
                                      &errors);
    EXPECT_EQ(errors, (std::vector<std::u16string>{u"Failed to connect to WMI: root\\nothing",
                                                   u"Failed to connect to WMI: root\\nothing"}));
    EXPECT_EQ(answer.find("<Win32_Keyboard>"), std::string::npos);
    // A pointing device gets the wake element of a keyboard; this one has none.
    EXPECT_NE(answer.find("<Win32_PointingDeviceInstance>\n\t<DeviceID>"), std::string::npos);
    EXPECT_EQ(answer.find("MSPower"), std::string::npos);
}

TEST(WMIInterface, OtherFailuresAbandonTheAnswer)
{
    const std::string request = "<KestrovaInventory>"
                                "<Class Name=\"Win32_NetworkAdapter\" Namespace=\"root\\cimv2\" PropertyList=\"All\"/>"
                                "</KestrovaInventory>";
    struct Case {
        WmiCall call;
        const char16_t* className;
        const char* text;
    } cases[] = {
        {WmiCall::ExecQuery, u"Win32_NetworkAdapter", "Failed to execute WMI query"},
        {WmiCall::Next, u"Win32_NetworkAdapter", "Failed to advance WMI class object enum"},
        {WmiCall::BeginEnumeration, u"Win32_NetworkAdapter", "Failed to begin WMI class object property enum"},
        {WmiCall::NextProperty, u"Win32_NetworkAdapter", "Failed to advance WMI class object property enum"},
        {WmiCall::EndEnumeration, u"Win32_NetworkAdapter", "Failed to end WMI class object property enum"},
        {WmiCall::Get, u"MSPower_DeviceEnable", "Failed to retrieve InstanceName from object"},
        {WmiCall::Get, u"MSNdis_DeviceWakeOnMagicPacketOnly", "Failed to retrieve InstanceName from object"},
        {WmiCall::SetProxyBlanket, u"", "SetProxyBlanket failed on WMI Services interface"},
    };
    for (const Case& c : cases) {
        InventoryRig rig;
        testsupport::ScopedLogCapture capture;
        rig.repository->InjectFailure(c.call, WBEM_E_ACCESS_DENIED, c.className);
        std::u16string out;
        std::vector<std::u16string> errors;
        if (c.call == WmiCall::SetProxyBlanket) {
            // A refused connection is an error of the list, not a failure.
            CWMIInterface wmi;
            wmi.GatherClassData(Parse(request), out, errors);
            EXPECT_EQ(errors.size(), 1u);
        } else {
            CWMIInterface wmi;
            EXPECT_THROW(wmi.GatherClassData(Parse(request), out, errors), CQuorlanException) << c.text;
        }
        EXPECT_TRUE(capture->Contains(c.text)) << c.text;
    }

    // The adapter's class key missing is a registry failure.
    InventoryRig rig;
    testsupport::ScopedLogCapture capture;
    ASSERT_EQ(plat::RegDeleteTree(HKEY_LOCAL_MACHINE, commtest::kAdapterClassKey), 0);
    CWMIInterface wmi;
    std::u16string out;
    std::vector<std::u16string> errors;
    EXPECT_THROW(wmi.GatherClassData(Parse(request), out, errors), CQuorlanException);
    EXPECT_TRUE(capture->Contains("RegOpenKeyEx"));
}

// The registry element's data: at most 1,024 bytes as UTF-16 up to the first
// NUL, an odd last byte ignored; names that are no XML names, or that the
// element has already, are left out as attributes.
TEST(WMIInterface, RegistryDataAndNames)
{
    InventoryRig rig;
    const std::u16string params = std::u16string(commtest::kAdapterClassKey) + u"\\Ndi\\Params";
    ASSERT_EQ(plat::RegDeleteTree(HKEY_LOCAL_MACHINE, params), 0);
    plat::RegKey key = commtest::CreateKey(params + u"\\P");
    std::vector<BYTE> big;
    for (int i = 0; i < 600; ++i) big.insert(big.end(), {'x', 0});
    commtest::SetRegistryBytes(key, u"big", REG_BINARY, big);
    commtest::SetRegistryBytes(key, u"odd", REG_BINARY, {'A', 0, 'B'});
    commtest::SetRegistryBytes(key, u"cut", REG_SZ, {'a', 0, 0, 0, 'b', 0});
    commtest::SetRegistryBytes(key, u"dword", REG_DWORD, {0x31, 0, 0x32, 0});
    for (const char16_t* name : {u"Name", u"CurrentValue", u"", u"a:b", u"1x", u"\u00e9", u"x y"})
        commtest::SetRegistryText(key, name, u"left out");
    commtest::SetRegistryText(key, u"quoted", u"\"<&>'");

    CWMIInterface wmi;
    ASSERT_TRUE(wmi.Connect(u"root\\cimv2"));
    std::u16string out;
    {
        CComPtr<IWbemServices> services;
        CComPtr<IWbemLocator> locator;
        ASSERT_EQ(plat::CoCreateInstance(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, locator), S_OK);
        ASSERT_EQ(locator->ConnectServer(BSTR(u"root\\cimv2"), BSTR(), BSTR(), BSTR(), 0, BSTR(), nullptr, services.Receive()), S_OK);
        CComPtr<IEnumWbemClassObject> e;
        ASSERT_EQ(services->ExecQuery(BSTR(u"WQL"), BSTR(u"SELECT * FROM Win32_NetworkAdapter"), 0, nullptr, e.Receive()), S_OK);
        CComPtr<IWbemClassObject> adapter;
        ULONG n = 0;
        ASSERT_EQ(e->Next(WBEM_INFINITE, 1, adapter.Receive(), &n), S_OK);
        wmi.GatherNICRegistryData(adapter.Get(), out);
    }
    const std::string expected = "<RegistryParams>\n<Param Name=\"P\" big=\"" + std::string(512, 'x') +
                                 "\" odd=\"A\" cut=\"a\" dword=\"12\" quoted=\"&quot;&lt;&amp;&gt;&apos;\" >\n"
                                 "</Param>\n</RegistryParams>\n";
    EXPECT_EQ(U8(out), expected);
}

} // namespace
