#include "kestrovaqx/communication/CIMRequest.h"

#include "common/ErrorReporting.h"
#include "common/XMLIterator.h"

namespace {

constexpr bool IsWordChar(char16_t c) noexcept
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

bool IsAt(const CXMLIterator& it, CXMLIterator::EventKind kind, std::u16string_view name)
{
    return it.GetEventKind() == kind && it.GetElementName() == name;
}

} // namespace

bool IsValidWmiName(std::u16string_view name) noexcept
{
    if (name.empty() || (name.front() >= u'0' && name.front() <= u'9')) return false;
    for (char16_t c : name) {
        if (!IsWordChar(c)) return false;
    }
    return true;
}

bool IsValidWmiNamespace(std::u16string_view name) noexcept
{
    if (name.empty() || name.front() == u'\\' || name.back() == u'\\') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == u'\\') {
            if (name[i - 1] == u'\\') return false;
        } else if (!IsWordChar(name[i])) {
            return false;
        }
    }
    return true;
}

std::int32_t ParsePropertyMode(std::u16string_view text)
{
    if (text == u"All") return kPropertyModeAll;
    if (text == u"Include") return kPropertyModeInclude;
    if (text == u"Exclude") return kPropertyModeExclude;
    qxlog::Log(GetNamedLogger(u"KestrovaQX.CCIMClassRequestData"), qxlog::Warn(),
               u"Received an unexpected property mode of {0:%s}.", text);
    return kPropertyModeInvalid;
}

bool CCIMClassRequestData::DeserializeFromXML(CXMLIterator& it)
{
    if (!IsAt(it, CXMLIterator::BeginElement, u"Class")) return false;
    m_className = it.GetAttribute(u"Name");
    m_namespace = it.GetAttribute(u"Namespace");
    m_propertyMode = ParsePropertyMode(it.GetAttribute(u"PropertyList"));
    m_properties.clear();
    it.Next();
    while (it.GetEventKind() == CXMLIterator::BeginElement) {
        if (it.GetElementName() == u"Property") {
            const std::u16string name = it.GetAttribute(u"Name");
            if (name.empty()) {
                Log(qxlog::Warn(), u"Ignoring unnamed property in class {0:%s}.", m_className);
            } else if (!IsValidWmiName(name)) {
                // It would become an element name of the answer.
                Log(qxlog::Warn(), u"Ignoring invalid property {0:%s} in class {1:%s}.", name, m_className);
            } else {
                m_properties.insert(name);
            }
        } else {
            Log(qxlog::Warn(), u"Ignoring unexpected element {0:%s} in class {1:%s}.", it.GetElementName(), m_className);
        }
        it.StepToNextSibling();
    }
    if (!IsAt(it, CXMLIterator::EndElement, u"Class"))
        ThrowSanityFailure(QX_HERE, u"The CIM class request element was not properly terminated.");
    it.Next();
    return true;
}

bool CCIMClassRequestData::IsValid() const
{
    bool valid = true;
    if (m_className.empty()) {
        Log(qxlog::Warn(), u"Class does not have a name attribute");
        valid = false;
    } else if (!IsValidWmiName(m_className)) {
        valid = false; // the reader says it is ignored
    }
    if (m_namespace.empty()) {
        Log(qxlog::Warn(), u"Class {0:%s} does not have a namespace attribute", m_className);
        valid = false;
    } else if (!IsValidWmiNamespace(m_namespace)) {
        valid = false;
    }
    if (m_propertyMode == kPropertyModeInvalid) {
        Log(qxlog::Warn(), u"Class {0:%s} does not have a valid PropertyList attribute", m_className);
        valid = false;
    }
    return valid;
}

bool CCIMRequestData::DeserializeFromXML(CXMLIterator& it)
{
    if (!IsAt(it, CXMLIterator::BeginElement, u"KestrovaInventory")) return false;
    m_classes.clear();
    it.Next();
    while (!IsAt(it, CXMLIterator::EndElement, u"KestrovaInventory") && it.GetEventKind() != CXMLIterator::EndOfInput) {
        if (it.GetEventKind() != CXMLIterator::BeginElement) {
            it.Next();
            continue;
        }
        CCIMClassRequestData request;
        if (!request.DeserializeFromXML(it)) {
            Log(qxlog::Warn(), u"Ignoring unexpected element {0:%s}.", it.GetElementName());
            it.StepToNextSibling();
        } else if (request.IsValid()) {
            // A multimap inserts after the entries of an equal key: request order.
            m_classes.emplace(request.GetNamespace(), std::move(request));
        } else {
            Log(qxlog::Warn(), u"Ignoring invalid element {0:%s}.", request.GetClassName());
        }
    }
    if (!IsAt(it, CXMLIterator::EndElement, u"KestrovaInventory"))
        ThrowSanityFailure(QX_HERE, u"The CIM request XML was not properly terminated.");
    it.Next();
    return true;
}
