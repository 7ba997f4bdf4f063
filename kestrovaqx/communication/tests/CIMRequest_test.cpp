#include "kestrovaqx/communication/CIMRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/QuorlanException.h"
#include "common/XMLIterator.h"
#include "common/testsupport/CaptureAppender.h"
#include "platform/base/Text.h"

namespace {

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

// Each accepted class as "namespace|name|mode|property,property".
std::vector<std::string> Read(const std::string& xml)
{
    CXMLIterator it(xml.data(), xml.size());
    it.Next();
    CCIMRequestData request;
    EXPECT_TRUE(request.DeserializeFromXML(it)) << xml;
    std::vector<std::string> out;
    for (const auto& [ns, cls] : request.GetClasses()) {
        std::string line = U8(ns) + "|" + U8(cls.GetClassName()) + "|" + std::to_string(cls.GetPropertyMode()) + "|";
        for (const auto& p : cls.GetProperties()) line += U8(p) + ",";
        out.push_back(line);
    }
    return out;
}

std::string Class(const std::string& name, const std::string& ns, const std::string& mode, const std::string& children = {})
{
    return "<Class Name=\"" + name + "\" Namespace=\"" + ns + "\" PropertyList=\"" + mode + "\">" + children + "</Class>";
}

std::string Request(const std::string& body) { return "<KestrovaInventory>" + body + "</KestrovaInventory>"; }

TEST(CIMRequest, ReaderTable)
{
    struct Case {
        const char* what;
        std::string xml;
        std::vector<std::string> classes;
        std::vector<std::string> warnings;
    } cases[] = {
        {"root\\cimv2 before root\\wmi, each in request order",
         Request(Class("MSPower_DeviceEnable", "root\\wmi", "All") + Class("Win32_Keyboard", "root\\cimv2", "All") +
                 Class("Win32_BIOS", "root\\cimv2", "Exclude", "<Property Name=\"Version\"/>")),
         {"root\\cimv2|Win32_Keyboard|0|", "root\\cimv2|Win32_BIOS|2|Version,", "root\\wmi|MSPower_DeviceEnable|0|"},
         {}},
        {"properties form a set in case-sensitive order",
         Request(Class("Win32_Keyboard", "root\\cimv2", "Include",
                       "<Property Name=\"name\"/><Property Name=\"Name\"/><Property Name=\"Name\"/>")),
         {"root\\cimv2|Win32_Keyboard|1|Name,name,"},
         {}},
        {"Include in lower case",
         Request(Class("Win32_Keyboard", "root\\cimv2", "include")),
         {},
         {"Received an unexpected property mode of include.",
          "Class Win32_Keyboard does not have a valid PropertyList attribute", "Ignoring invalid element Win32_Keyboard."}},
        {"no attributes at all",
         Request("<Class/>"),
         {},
         {"Received an unexpected property mode of .", "Class does not have a name attribute",
          "Class  does not have a namespace attribute", "Class  does not have a valid PropertyList attribute",
          "Ignoring invalid element ."}},
        {"an unnamed Property and an unknown child",
         Request(Class("Win32_Keyboard", "root\\cimv2", "Include",
                       "<Property/><Qualifier Name=\"x\"><Property Name=\"Inner\"/></Qualifier><Property Name=\"Name\"/>")),
         {"root\\cimv2|Win32_Keyboard|1|Name,"},
         {"Ignoring unnamed property in class Win32_Keyboard.",
          "Ignoring unexpected element Qualifier in class Win32_Keyboard."}},
        {"an unknown element beside the classes, with a Class inside it",
         Request("<Filter>" + Class("Win32_BIOS", "root\\cimv2", "All") + "</Filter>" +
                 Class("Win32_Keyboard", "root\\cimv2", "All")),
         {"root\\cimv2|Win32_Keyboard|0|"},
         {"Ignoring unexpected element Filter."}},
        {"a property name that is not a WMI name",
         Request(Class("Win32_Keyboard", "root\\cimv2", "Include", "<Property Name=\"Name, Password\"/>")),
         {"root\\cimv2|Win32_Keyboard|1|"},
         {"Ignoring invalid property Name, Password in class Win32_Keyboard."}},
        {"class names holding a space, a quote or WHERE, a name starting with a digit",
         Request(Class("Win32_Keyboard Win32_BIOS", "root\\cimv2", "All") +
                 Class("Win32_Keyboard&quot;", "root\\cimv2", "All") +
                 Class("Win32_Keyboard WHERE Name='x'", "root\\cimv2", "All") + Class("1Class", "root\\cimv2", "All")),
         {},
         {"Ignoring invalid element Win32_Keyboard Win32_BIOS.", "Ignoring invalid element Win32_Keyboard\".",
          "Ignoring invalid element Win32_Keyboard WHERE Name='x'.", "Ignoring invalid element 1Class."}},
        {"namespaces that are not words joined by single backslashes",
         Request(Class("A", "root\\\\cimv2", "All") + Class("B", "\\root", "All") + Class("C", "root\\", "All") +
                 Class("D", "root/cimv2", "All") + Class("E", "ROOT\\CIMV2", "All")),
         {"ROOT\\CIMV2|E|0|"},
         {"Ignoring invalid element A.", "Ignoring invalid element B.", "Ignoring invalid element C.",
          "Ignoring invalid element D."}},
    };
    for (const Case& c : cases) {
        testsupport::ScopedLogCapture capture;
        EXPECT_EQ(Read(c.xml), c.classes) << c.what;
        for (const std::string& warning : c.warnings) EXPECT_TRUE(capture->Contains(warning)) << c.what << ": " << warning;
        std::size_t warnings = 0;
        for (const auto& line : capture->Lines()) warnings += line.level == "WARN";
        EXPECT_EQ(warnings, c.warnings.size()) << c.what;
    }
}

TEST(CIMRequest, OtherRootsAndCutDocuments)
{
    // Another root is not a request; the iterator stays where it was.
    const std::string other = "<Inventory/>";
    CXMLIterator it(other.data(), other.size());
    it.Next();
    CCIMRequestData request;
    EXPECT_FALSE(request.DeserializeFromXML(it));
    EXPECT_EQ(U8(it.GetElementName()), "Inventory");

    // A document cut before the end of its root or of a class raises.
    const std::string cuts[] = {"<KestrovaInventory>\n" + Class("A", "root\\cimv2", "All") + "\n",
                                "<KestrovaInventory>\n<Class Name=\"A\" Namespace=\"root\\cimv2\" PropertyList=\"All\">\n"};
    for (const std::string& cut : cuts) {
        testsupport::ScopedLogCapture capture;
        CXMLIterator cutIt(cut.data(), cut.size());
        cutIt.Next();
        CCIMRequestData data;
        EXPECT_THROW(data.DeserializeFromXML(cutIt), CQuorlanException) << cut;
        EXPECT_TRUE(capture->Contains("no element found")) << cut;
    }
}

TEST(CIMRequest, NameChecks)
{
    for (const char16_t* good : {u"A", u"_x", u"Win32_Keyboard", u"a1"}) EXPECT_TRUE(IsValidWmiName(good)) << U8(good);
    for (const char16_t* bad : {u"", u"1a", u"a b", u"a'", u"a-b", u"a\\b", u"\u00e9"}) EXPECT_FALSE(IsValidWmiName(bad)) << U8(bad);
    for (const char16_t* good : {u"root", u"root\\cimv2", u"ROOT\\WMI", u"root\\a_1\\b"})
        EXPECT_TRUE(IsValidWmiNamespace(good)) << U8(good);
    for (const char16_t* bad : {u"", u"\\root", u"root\\", u"root\\\\wmi", u"root wmi", u"\\\\.\\root\\cimv2"})
        EXPECT_FALSE(IsValidWmiNamespace(bad)) << U8(bad);
}

} // namespace
