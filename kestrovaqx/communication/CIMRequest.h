#pragma once
// The server's inventory request: a "KestrovaInventory" document of "Class"
// elements, each naming a WMI class, its namespace and which properties to send.
//
//   <KestrovaInventory>
//     <Class Name="Win32_NetworkAdapter" Namespace="root\cimv2" PropertyList="Include">
//       <Property Name="MACAddress"/>
//     </Class>
//   </KestrovaInventory>
//
// The names end up in a WQL query and as element names of the answer, so only
// names of the form [A-Za-z_][A-Za-z0-9_]* (namespaces: such words joined by
// single backslashes) are taken; anything else is left out with a warning.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/QXLog.h"

class CXMLIterator;

// How a class's "PropertyList" chooses its properties.
enum : std::int32_t { kPropertyModeAll = 0, kPropertyModeInclude = 1, kPropertyModeExclude = 2, kPropertyModeInvalid = 3 };

// "All", "Include", "Exclude" (exact case); anything else logs a warning and is
// kPropertyModeInvalid.
std::int32_t ParsePropertyMode(std::u16string_view text);

// True for [A-Za-z_][A-Za-z0-9_]*, a WMI class or property name.
bool IsValidWmiName(std::u16string_view name) noexcept;
// True for one or more words of [A-Za-z0-9_] joined by single backslashes.
bool IsValidWmiNamespace(std::u16string_view name) noexcept;

class CCIMClassRequestData {
    QX_CLASS_LOGGER("KestrovaQX.CCIMClassRequestData")

public:
    // At a begin element "Class": reads it with its children and leaves the
    // iterator after its end (true). At anything else: false, the iterator
    // untouched. A class element without its end raises a sanity failure.
    bool DeserializeFromXML(CXMLIterator& it);
    // Logs a warning for each missing part (name, namespace, valid property
    // mode); a malformed name or namespace makes it invalid as well.
    bool IsValid() const;
    bool HasProperty(std::u16string_view name) const { return m_properties.find(std::u16string(name)) != m_properties.end(); }

    const std::u16string& GetClassName() const noexcept { return m_className; }
    const std::u16string& GetNamespace() const noexcept { return m_namespace; }
    std::int32_t GetPropertyMode() const noexcept { return m_propertyMode; }
    const std::set<std::u16string>& GetProperties() const noexcept { return m_properties; }

private:
    std::u16string m_className;
    std::u16string m_namespace;
    std::int32_t m_propertyMode = kPropertyModeInvalid;
    std::set<std::u16string> m_properties;
};

class CCIMRequestData {
    QX_CLASS_LOGGER("KestrovaQX.CCIMRequestData")

public:
    // Namespaces in ascending order, the classes of one namespace in the
    // request's order.
    using Classes = std::multimap<std::u16string, CCIMClassRequestData>;

    // At a begin element "KestrovaInventory": reads the whole request (true);
    // at anything else false. Unknown elements and invalid classes are left out
    // with warnings; a root or class without its end raises a sanity failure.
    bool DeserializeFromXML(CXMLIterator& it);

    const Classes& GetClasses() const noexcept { return m_classes; }

private:
    Classes m_classes;
};
