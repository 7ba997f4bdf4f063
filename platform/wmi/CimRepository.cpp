#include "platform/stateroot/StateRoot.h"
#include "platform/wmi/CimRepository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/registry/Registry.h"

namespace plat::wmi {

extern const char* const kDefaultRepositoryText; // DefaultRepository.cpp

namespace {

struct TypeName {
    CIMTYPE type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {CIM_STRING, "string"}, {CIM_DATETIME, "datetime"}, {CIM_BOOLEAN, "boolean"}, {CIM_SINT8, "sint8"},
    {CIM_UINT8, "uint8"},   {CIM_SINT16, "sint16"},     {CIM_UINT16, "uint16"},   {CIM_SINT32, "sint32"},
    {CIM_UINT32, "uint32"}, {CIM_SINT64, "sint64"},     {CIM_UINT64, "uint64"},   {CIM_REAL32, "real32"},
    {CIM_REAL64, "real64"},
};

constexpr CIMTYPE ElementType(CIMTYPE type) { return type & ~CIM_FLAG_ARRAY; }
constexpr bool IsArrayType(CIMTYPE type) { return (type & CIM_FLAG_ARRAY) != 0; }

std::string NameOfType(CIMTYPE type)
{
    for (const auto& t : kTypeNames) {
        if (t.type == ElementType(type)) return std::string(t.name) + (IsArrayType(type) ? "[]" : "");
    }
    return {};
}

// The VARTYPE of a value (of an array's items, for an array type).
VARTYPE StoredVt(CIMTYPE type)
{
    switch (ElementType(type)) {
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_SINT64:
    case CIM_UINT64: return VT_BSTR;
    case CIM_BOOLEAN: return VT_BOOL;
    case CIM_SINT8:
    case CIM_SINT16: return VT_I2;
    case CIM_UINT8: return VT_UI1;
    case CIM_UINT16:
    case CIM_SINT32: return VT_I4;
    case CIM_UINT32: return VT_UI4;
    case CIM_REAL32: return VT_R4;
    case CIM_REAL64: return VT_R8;
    default: return VT_EMPTY;
    }
}

bool IsTextType(CIMTYPE type) { return type == CIM_STRING || type == CIM_DATETIME; }

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }
std::u16string U16(std::string_view s) { return Utf8ToUtf16(s); }

// The identity of an instance: its key values as upper-cased texts.
std::u16string KeyOf(const CimClass& cls, const std::vector<VARIANT>& values)
{
    std::u16string key;
    for (std::size_t i = 0; i < cls.properties.size(); ++i) {
        if (!cls.properties[i].key) continue;
        VARIANT text;
        if (FAILED(VariantChangeType(&text, &values[i], 0, VT_BSTR))) return {};
        key += ToUpperCopy(text.BstrVal().View());
        key += u'\x1F';
    }
    return key;
}

CimNamespace* FindNs(std::vector<CimNamespace>& all, std::u16string_view name)
{
    for (auto& ns : all) {
        if (EqualsNoCase(ns.name, name)) return &ns;
    }
    return nullptr;
}

CimClass* FindClass(CimNamespace& ns, std::u16string_view name)
{
    for (auto& c : ns.classes) {
        if (EqualsNoCase(c.name, name)) return &c;
    }
    return nullptr;
}

// ---- parsing ----------------------------------------------------------------------

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool IsName(std::string_view s)
{
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

bool IsNamespaceName(std::string_view s)
{
    if (s.empty() || s.front() == '\\' || s.back() == '\\') return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\\')) return false;
    }
    return true;
}

// Splits off the first blank-separated word.
std::string_view Word(std::string_view& rest)
{
    rest = Trim(rest);
    std::size_t end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : Trim(rest.substr(end));
    return word;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

enum class LiteralKind { Text, Boolean, Number, Null };

// One value literal of a whole text; false when it is none.
bool ParseLiteral(std::string_view text, LiteralKind& kind, VARIANT& value)
{
    if (!text.empty() && text.front() == '"') {
        std::string out;
        std::size_t i = 1;
        for (;;) {
            if (i >= text.size()) return false;
            char c = text[i++];
            if (c == '"') {
                if (i < text.size() && text[i] == '"') {
                    out.push_back('"');
                    ++i;
                    continue;
                }
                break;
            }
            out.push_back(c);
        }
        if (i != text.size()) return false;
        kind = LiteralKind::Text;
        value = VARIANT::FromBstr(BSTR(U16(out)));
        return true;
    }
    if (EqualsAsciiNoCase(text, "NULL")) {
        kind = LiteralKind::Null;
        value = VARIANT::Null();
        return true;
    }
    if (EqualsAsciiNoCase(text, "TRUE") || EqualsAsciiNoCase(text, "FALSE")) {
        kind = LiteralKind::Boolean;
        value = VARIANT::FromBool(EqualsAsciiNoCase(text, "TRUE"));
        return true;
    }
    VARIANT source = VARIANT::FromBstr(BSTR(U16(text)));
    const bool real = text.find_first_of(".eE") != std::string_view::npos;
    const VARTYPE reals[] = {VT_R8};
    const VARTYPE integers[] = {VT_I8, VT_UI8};
    for (VARTYPE vt : real ? std::span<const VARTYPE>(reals) : std::span<const VARTYPE>(integers)) {
        if (SUCCEEDED(VariantChangeType(&value, &source, 0, vt))) {
            kind = LiteralKind::Number;
            return true;
        }
    }
    return false;
}

bool KindFits(LiteralKind kind, CIMTYPE type)
{
    switch (kind) {
    case LiteralKind::Null: return true;
    case LiteralKind::Text: return IsTextType(type);
    case LiteralKind::Boolean: return type == CIM_BOOLEAN;
    case LiteralKind::Number: return !IsTextType(type) && type != CIM_BOOLEAN;
    }
    return false;
}

class Parser {
public:
    bool Run(std::string_view text, std::vector<CimNamespace>& out, std::string& error)
    {
        std::size_t lineStart = 0;
        while (lineStart <= text.size()) {
            std::size_t end = text.find('\n', lineStart);
            std::string_view line = text.substr(lineStart, end == std::string_view::npos ? std::string_view::npos : end - lineStart);
            ++m_line;
            if (!Statement(Trim(line))) {
                error = "line " + std::to_string(m_line) + ": " + m_error;
                return false;
            }
            if (end == std::string_view::npos) break;
            lineStart = end + 1;
        }
        if (!FinishInstance()) {
            error = "line " + std::to_string(m_instanceLine) + ": " + m_error;
            return false;
        }
        out = std::move(m_namespaces);
        return true;
    }

private:
    bool Fail(std::string why)
    {
        m_error = std::move(why);
        return false;
    }

    bool Statement(std::string_view line)
    {
        if (line.empty() || line.front() == '#') return true;
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return Fail("control character");
        }
        std::string_view rest = line;
        std::string_view word = Word(rest);
        if (EqualsAsciiNoCase(word, "namespace")) return Namespace(rest);
        if (EqualsAsciiNoCase(word, "class")) return Class(rest);
        if (EqualsAsciiNoCase(word, "key") || EqualsAsciiNoCase(word, "property"))
            return Property(rest, EqualsAsciiNoCase(word, "key"));
        if (EqualsAsciiNoCase(word, "instance")) return Instance(rest);
        return Assignment(line);
    }

    bool Namespace(std::string_view rest)
    {
        if (!FinishInstance()) return false;
        m_class = -1;
        if (!IsNamespaceName(rest)) return Fail("bad namespace name");
        if (FindNs(m_namespaces, U16(rest))) return Fail("namespace defined twice");
        m_namespaces.push_back(CimNamespace{U16(rest), {}});
        return true;
    }

    bool Class(std::string_view rest)
    {
        if (!FinishInstance()) return false;
        if (m_namespaces.empty()) return Fail("class outside a namespace");
        if (!IsName(rest)) return Fail("bad class name");
        CimNamespace& ns = m_namespaces.back();
        if (FindClass(ns, U16(rest))) return Fail("class defined twice");
        ns.classes.push_back(CimClass{U16(rest), {}, {}});
        m_class = static_cast<int>(ns.classes.size()) - 1;
        return true;
    }

    bool Property(std::string_view rest, bool key)
    {
        if (m_instance || m_class < 0) return Fail("property outside a class definition");
        std::string_view name = Word(rest);
        std::string_view typeName = Word(rest);
        if (!IsName(name) || typeName.empty() || !rest.empty()) return Fail("expected: property <Name> <type>");
        CIMTYPE type = CIM_ILLEGAL;
        const bool array = typeName.size() > 2 && typeName.substr(typeName.size() - 2) == "[]";
        const std::string_view elementName = array ? typeName.substr(0, typeName.size() - 2) : typeName;
        for (const auto& t : kTypeNames) {
            if (EqualsAsciiNoCase(elementName, t.name)) type = array ? (t.type | CIM_FLAG_ARRAY) : t.type;
        }
        if (type == CIM_ILLEGAL) return Fail("unknown type " + std::string(typeName));
        if (key && array) return Fail("a key cannot be an array");
        CimClass& cls = m_namespaces.back().classes[static_cast<std::size_t>(m_class)];
        if (!cls.instances.empty()) return Fail("property after the class's instances");
        if (cls.FindProperty(U16(name)) >= 0) return Fail("property defined twice");
        if (name.size() >= 2 && name.substr(0, 2) == "__") return Fail("system property names are reserved");
        cls.properties.push_back(CimProperty{U16(name), type, key});
        return true;
    }

    bool Instance(std::string_view rest)
    {
        if (!FinishInstance()) return false;
        m_class = -1;
        if (m_namespaces.empty()) return Fail("instance outside a namespace");
        CimClass* cls = FindClass(m_namespaces.back(), U16(rest));
        if (!cls) return Fail("instance of an unknown class");
        cls->instances.push_back(CimInstance{std::vector<VARIANT>(cls->properties.size(), VARIANT::Null())});
        m_instance = cls;
        m_instanceLine = m_line;
        m_assigned.clear();
        return true;
    }

    bool Assignment(std::string_view line)
    {
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return Fail("unknown statement");
        if (!m_instance) return Fail("value outside an instance");
        std::string_view name = Trim(line.substr(0, eq));
        std::string_view literal = Trim(line.substr(eq + 1));
        int index = m_instance->FindProperty(U16(name));
        if (index < 0) return Fail("unknown property " + std::string(name));
        if (!m_assigned.insert(index).second) return Fail("property given twice");
        const CimProperty& prop = m_instance->properties[static_cast<std::size_t>(index)];
        VARIANT stored;
        if (IsArrayType(prop.type) && !EqualsAsciiNoCase(literal, "NULL")) {
            if (!ParseArray(literal, prop.type, stored)) return false;
        } else {
            LiteralKind kind;
            VARIANT value;
            if (!ParseLiteral(literal, kind, value)) return Fail("not a value: " + std::string(literal));
            if (!KindFits(kind, prop.type) || (kind != LiteralKind::Null && IsArrayType(prop.type)) ||
                FAILED(CoerceToCimType(value, prop.type, stored)))
                return Fail("value does not fit the type of " + std::string(name));
        }
        m_instance->instances.back().values[static_cast<std::size_t>(index)] = std::move(stored);
        return true;
    }

    // "{item, item}": each item a literal of the element type.
    bool ParseArray(std::string_view literal, CIMTYPE type, VARIANT& out)
    {
        if (literal.size() < 2 || literal.front() != '{' || literal.back() != '}')
            return Fail("not an array: " + std::string(literal));
        std::vector<VARIANT> items;
        std::string_view rest = Trim(literal.substr(1, literal.size() - 2));
        while (!rest.empty()) {
            // An item ends at the first comma outside quotes.
            std::size_t end = 0;
            bool quoted = false;
            while (end < rest.size() && (quoted || rest[end] != ',')) {
                if (rest[end] == '"') quoted = !quoted;
                ++end;
            }
            const std::string_view item = Trim(rest.substr(0, end));
            LiteralKind kind;
            VARIANT value;
            VARIANT stored;
            if (!ParseLiteral(item, kind, value) || kind == LiteralKind::Null || !KindFits(kind, ElementType(type)) ||
                FAILED(CoerceToCimType(value, ElementType(type), stored)))
                return Fail("not an item of " + NameOfType(type) + ": " + std::string(item));
            items.push_back(std::move(stored));
            if (end == rest.size()) break;
            rest = Trim(rest.substr(end + 1));
            if (rest.empty()) return Fail("an array ends with a comma");
        }
        SAFEARRAY array(StoredVt(type), 0, static_cast<ULONG>(items.size()));
        for (std::size_t i = 0; i < items.size(); ++i) array.PutElement(static_cast<LONG>(i), items[i]);
        out = VARIANT::FromArray(std::move(array));
        return true;
    }

    bool FinishInstance()
    {
        if (!m_instance) return true;
        CimClass& cls = *m_instance;
        m_instance = nullptr;
        const CimInstance& inst = cls.instances.back();
        for (std::size_t i = 0; i < cls.properties.size(); ++i) {
            if (cls.properties[i].key && inst.values[i].Type() == VT_NULL)
                return Fail("instance without its key " + U8(cls.properties[i].name));
        }
        std::u16string key = KeyOf(cls, inst.values);
        for (std::size_t i = 0; i + 1 < cls.instances.size(); ++i) {
            if (KeyOf(cls, cls.instances[i].values) == key) return Fail("two instances with the same keys");
        }
        return true;
    }

    std::vector<CimNamespace> m_namespaces;
    int m_class = -1;
    CimClass* m_instance = nullptr;
    std::set<int> m_assigned;
    std::size_t m_line = 0;
    std::size_t m_instanceLine = 0;
    std::string m_error;
};

std::string Quote(std::u16string_view text)
{
    std::string out = "\"";
    for (char c : U8(text)) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out + "\"";
}

std::string FormatValue(const VARIANT& v, CIMTYPE type)
{
    if (const SAFEARRAY* array = v.ArrayVal()) {
        std::string out = "{";
        for (LONG i = array->LBound(); i <= array->UBound(); ++i) {
            VARIANT item;
            array->GetElement(i, &item);
            if (i != array->LBound()) out += ", ";
            out += FormatValue(item, ElementType(type));
        }
        return out + "}";
    }
    if (v.Type() == VT_BSTR) return IsTextType(type) ? Quote(v.BstrVal().View()) : U8(v.BstrVal().View());
    if (v.Type() == VT_BOOL) return v.BoolVal() ? "TRUE" : "FALSE";
    char buffer[64];
    if (v.Type() == VT_R4 || v.Type() == VT_R8) {
        std::snprintf(buffer, sizeof buffer, "%.*G", v.Type() == VT_R4 ? 9 : 17, v.RealVal());
        std::string text = buffer;
        if (text.find_first_of(".E") == std::string::npos) text += ".0";
        return text;
    }
    VARIANT text;
    VariantChangeType(&text, &v, 0, VT_BSTR);
    return U8(text.BstrVal().View());
}

// ---- the process-wide repository ------------------------------------------------------

struct RepositoryCache {
    std::mutex mutex;
    std::string path;
    std::shared_ptr<CimRepository> repository;
    std::shared_ptr<CimRepository> forTesting;
};

RepositoryCache& Cache()
{
    static RepositoryCache cache;
    return cache;
}

} // namespace

int CimClass::FindProperty(std::u16string_view propertyName) const
{
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (EqualsNoCase(properties[i].name, propertyName)) return static_cast<int>(i);
    }
    return -1;
}

HRESULT CoerceToCimType(const VARIANT& value, CIMTYPE type, VARIANT& out)
{
    if (value.Type() == VT_NULL || value.Type() == VT_EMPTY) {
        out = VARIANT::Null();
        return S_OK;
    }
    VARTYPE vt = StoredVt(type);
    if (vt == VT_EMPTY) return WBEM_E_TYPE_MISMATCH;
    if (IsArrayType(type) || value.IsArray()) {
        const SAFEARRAY* given = value.ArrayVal();
        if (!IsArrayType(type) || given == nullptr) return WBEM_E_TYPE_MISMATCH;
        SAFEARRAY array(vt, 0, given->Count());
        for (LONG i = 0; i < static_cast<LONG>(given->Count()); ++i) {
            VARIANT item;
            VARIANT stored;
            given->GetElement(given->LBound() + i, &item);
            if (item.Type() == VT_NULL || FAILED(CoerceToCimType(item, ElementType(type), stored)) ||
                FAILED(array.PutElement(i, stored)))
                return WBEM_E_TYPE_MISMATCH;
        }
        out = VARIANT::FromArray(std::move(array));
        return S_OK;
    }
    VARIANT converted;
    if (type == CIM_SINT64 || type == CIM_UINT64) {
        VARIANT number;
        if (FAILED(VariantChangeType(&number, &value, 0, type == CIM_SINT64 ? VT_I8 : VT_UI8)))
            return WBEM_E_TYPE_MISMATCH;
        VariantChangeType(&converted, &number, 0, VT_BSTR);
    } else {
        if (FAILED(VariantChangeType(&converted, &value, 0, vt))) return WBEM_E_TYPE_MISMATCH;
        if (type == CIM_SINT8 && (converted.IntVal() < -128 || converted.IntVal() > 127)) return WBEM_E_TYPE_MISMATCH;
        if (type == CIM_UINT16 && (converted.IntVal() < 0 || converted.IntVal() > 65535)) return WBEM_E_TYPE_MISMATCH;
        if (vt == VT_BSTR) {
            // The repository file keeps one value per line.
            for (char16_t c : converted.BstrVal().View()) {
                if (c < 0x20) return WBEM_E_TYPE_MISMATCH;
            }
        }
    }
    out = std::move(converted);
    return S_OK;
}

std::shared_ptr<CimRepository> CimRepository::CreateDefault(std::string path)
{
    std::string error;
    auto repository = Parse(kDefaultRepositoryText, std::move(path), &error);
    if (!repository) std::abort(); // the built-in text is checked by the tests
    return repository;
}

std::shared_ptr<CimRepository> CimRepository::Parse(std::string_view text, std::string path, std::string* error)
{
    std::vector<CimNamespace> contents;
    std::string why;
    if (!Parser().Run(text, contents, why)) {
        if (error) *error = why;
        return nullptr;
    }
    std::shared_ptr<CimRepository> repository(new CimRepository(std::move(path)));
    repository->m_namespaces = std::move(contents);
    return repository;
}

std::shared_ptr<CimRepository> CimRepository::Load(const std::string& path, std::string* error)
{
    files::CheckedFile file = files::CheckedFile::OpenForRead(path, kRepositoryMaxSize);
    if (file.Fault() == files::CheckedFault::Missing) return CreateDefault(path);
    auto refuse = [&](DWORD code, const std::u16string& reason) -> std::shared_ptr<CimRepository> {
        if (error) {
            *error = path + ": " + U8(reason);
            if (code == ERROR_FILE_TOO_LARGE) *error += " of " + std::to_string(kRepositoryMaxSize) + " bytes";
        }
        return nullptr;
    };
    if (!file) return refuse(file.Error(), file.Reason());
    const FileStamp stamp = StampOfDescriptor(file.Descriptor());
    std::string text;
    if (const DWORD rc = file.ReadAll(text); rc != ERROR_SUCCESS) {
        return refuse(rc, rc == ERROR_FILE_TOO_LARGE ? u"it is larger than its limit" : SystemMessageText(rc));
    }
    std::string why;
    auto repository = Parse(text, path, &why);
    if (!repository && error) *error = path + ": " + why;
    if (repository) repository->m_stamp = stamp;
    return repository;
}

std::string CimRepository::FormatContents(const std::vector<CimNamespace>& contents)
{
    std::string out = "# The CIM repository of the WMI stand-in (format: platform/wmi/CimRepository.h).\n";
    for (const auto& ns : contents) {
        out += "\nnamespace " + U8(ns.name) + "\n";
        for (const auto& cls : ns.classes) {
            out += "\nclass " + U8(cls.name) + "\n";
            for (const auto& p : cls.properties)
                out += std::string("  ") + (p.key ? "key " : "property ") + U8(p.name) + " " + NameOfType(p.type) + "\n";
            for (const auto& inst : cls.instances) {
                out += "instance " + U8(cls.name) + "\n";
                for (std::size_t i = 0; i < cls.properties.size(); ++i) {
                    if (inst.values[i].Type() == VT_NULL) continue;
                    out += "  " + U8(cls.properties[i].name) + " = " + FormatValue(inst.values[i], cls.properties[i].type) + "\n";
                }
            }
        }
    }
    return out;
}

std::string CimRepository::Format() const
{
    std::lock_guard lock(m_mutex);
    return FormatContents(m_namespaces);
}

std::optional<std::u16string> CimRepository::FindNamespace(std::u16string_view name) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& ns : m_namespaces) {
        if (EqualsNoCase(ns.name, name)) return ns.name;
    }
    return std::nullopt;
}

HRESULT CimRepository::GetClass(std::u16string_view ns, std::u16string_view className, CimClass* out) const
{
    std::lock_guard lock(m_mutex);
    auto& all = const_cast<std::vector<CimNamespace>&>(m_namespaces);
    CimNamespace* n = FindNs(all, ns);
    if (!n) return WBEM_E_INVALID_NAMESPACE;
    CimClass* c = FindClass(*n, className);
    if (!c) return WBEM_E_INVALID_CLASS;
    if (out) *out = *c;
    return S_OK;
}

HRESULT CimRepository::UpdateInstance(std::u16string_view ns, std::u16string_view className,
                                      const std::vector<std::pair<std::u16string, VARIANT>>& values)
{
    std::lock_guard lock(m_mutex);
    std::vector<CimNamespace> next = m_namespaces;
    CimNamespace* n = FindNs(next, ns);
    if (!n) return WBEM_E_INVALID_NAMESPACE;
    CimClass* cls = FindClass(*n, className);
    if (!cls) return WBEM_E_INVALID_CLASS;

    std::vector<VARIANT> given(cls->properties.size(), VARIANT::Null());
    std::vector<bool> present(cls->properties.size(), false);
    for (const auto& [name, value] : values) {
        int index = cls->FindProperty(name);
        if (index < 0) return WBEM_E_NOT_FOUND;
        VARIANT stored;
        HRESULT hr = CoerceToCimType(value, cls->properties[static_cast<std::size_t>(index)].type, stored);
        if (FAILED(hr)) return hr;
        given[static_cast<std::size_t>(index)] = std::move(stored);
        present[static_cast<std::size_t>(index)] = true;
    }
    for (std::size_t i = 0; i < cls->properties.size(); ++i) {
        if (cls->properties[i].key && (!present[i] || given[i].Type() == VT_NULL)) return WBEM_E_INVALID_OBJECT;
    }
    std::u16string key = KeyOf(*cls, given);
    for (CimInstance& inst : cls->instances) {
        if (KeyOf(*cls, inst.values) != key) continue;
        for (std::size_t i = 0; i < cls->properties.size(); ++i) {
            if (present[i] && !cls->properties[i].key) inst.values[i] = given[i];
        }
        HRESULT hr = SaveLocked(next);
        if (FAILED(hr)) return hr;
        m_namespaces = std::move(next);
        return S_OK;
    }
    return WBEM_E_NOT_FOUND;
}

namespace {

CimRepository::FileStamp StampOfStat(const struct stat& st)
{
    CimRepository::FileStamp stamp;
    stamp.exists = true;
    stamp.inode = st.st_ino;
    stamp.size = static_cast<unsigned long long>(st.st_size);
    stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return stamp;
}

} // namespace

CimRepository::FileStamp CimRepository::StampOf(const std::string& path)
{
    // Whatever is at the path itself: a link that appears in the file's place is a
    // change (and is refused when read), not the file it points to.
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return {};
    return StampOfStat(st);
}

CimRepository::FileStamp CimRepository::StampOfDescriptor(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return StampOfStat(st);
}

CimRepository::FileStamp CimRepository::Stamp() const
{
    std::lock_guard lock(m_mutex);
    return m_stamp;
}

HRESULT CimRepository::SaveLocked(const std::vector<CimNamespace>& contents)
{
    if (m_path.empty()) return S_OK; // a repository kept in memory only
    std::string folder = m_path.substr(0, m_path.find_last_of('/'));
    if (!folder.empty() && folder != m_path) {
        for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
            if (pos == folder.size() || folder[pos] == '/') {
                std::string part = folder.substr(0, pos);
                if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return WBEM_E_FAILED;
            }
        }
    }
    std::string text = FormatContents(contents);
    if (text.size() > kRepositoryMaxSize) return WBEM_E_FAILED; // it could never be read back
    if (files::WriteAtomically(m_path, text, 0600) != ERROR_SUCCESS) return WBEM_E_FAILED;
    m_stamp = StampOf(m_path);
    return S_OK;
}

void CimRepository::InjectFailure(WmiCall call, HRESULT hr, std::u16string className)
{
    std::lock_guard lock(m_mutex);
    m_failures.push_back(Failure{call, hr, std::move(className)});
}

void CimRepository::InjectTimeouts(std::u16string className, int count)
{
    std::lock_guard lock(m_mutex);
    m_timeouts.emplace_back(std::move(className), count);
}

bool CimRepository::TakeTimeout(std::u16string_view className)
{
    std::lock_guard lock(m_mutex);
    for (auto& [name, left] : m_timeouts) {
        if (left > 0 && EqualsNoCase(name, className)) {
            --left;
            return true;
        }
    }
    return false;
}

void CimRepository::SetClassNotSupported(std::u16string className)
{
    InjectFailure(WmiCall::Next, WBEM_E_NOT_SUPPORTED, std::move(className));
}

void CimRepository::FailStore(std::u16string className, std::u16string key, HRESULT hr)
{
    std::lock_guard lock(m_mutex);
    m_storeFailures.push_back(StoreFailure{std::move(className), std::move(key), hr});
}

void CimRepository::ClearFailures()
{
    std::lock_guard lock(m_mutex);
    m_failures.clear();
    m_timeouts.clear();
    m_storeFailures.clear();
}

HRESULT CimRepository::StoreFailureFor(std::u16string_view className, std::u16string_view key) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& f : m_storeFailures) {
        if (EqualsNoCase(f.className, className) && EqualsNoCase(f.key, key)) return f.hr;
    }
    return S_OK;
}

void CimRepository::NoteWrite(CimWrite write)
{
    std::lock_guard lock(m_mutex);
    m_writes.push_back(std::move(write));
}

std::vector<CimWrite> CimRepository::Writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void CimRepository::ClearWrites()
{
    std::lock_guard lock(m_mutex);
    m_writes.clear();
}

VARIANT CimWrite::Value(std::u16string_view name) const
{
    for (const auto& [n, v] : values) {
        if (EqualsNoCase(n, name)) return v;
    }
    return VARIANT();
}

HRESULT CimRepository::FailureFor(WmiCall call, std::u16string_view className) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& f : m_failures) {
        if (f.call == call && (f.className.empty() || EqualsNoCase(f.className, className))) return f.hr;
    }
    return S_OK;
}

void CimRepository::NoteConnection()
{
    std::lock_guard lock(m_mutex);
    ++m_connections;
}

int CimRepository::ConnectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

void CimRepository::NoteImpersonationLevel(DWORD level)
{
    std::lock_guard lock(m_mutex);
    m_impersonationLevel = level;
}

DWORD CimRepository::LastImpersonationLevel() const
{
    std::lock_guard lock(m_mutex);
    return m_impersonationLevel;
}

std::string DefaultRepositoryPath() { return plat::StatePath("WMI/Repository.cim"); }

void SeedAdapterClassKeys(const CimRepository& repository)
{
    CimClass adapters;
    if (FAILED(repository.GetClass(u"root\\CIMV2", u"Win32_NetworkAdapter", &adapters))) return;
    const int index = adapters.FindProperty(u"Index");
    const int name = adapters.FindProperty(u"Name");
    if (index < 0) return;
    for (const CimInstance& instance : adapters.instances) {
        const VARIANT& value = instance.values[static_cast<std::size_t>(index)];
        if (value.Type() != VT_UI4 || value.UIntVal() > 9999) continue;
        char number[8];
        std::snprintf(number, sizeof number, "%04u", static_cast<unsigned>(value.UIntVal()));
        RegKey key;
        DWORD disposition = 0;
        // Only the service may write the hive; other processes find the keys it made.
        if (key.Create(HKEY_LOCAL_MACHINE, std::u16string(kAdapterClassKey) + AnsiToUtf16(number),
                       KEY_READ | KEY_WRITE, &disposition) != ERROR_SUCCESS ||
            disposition != REG_CREATED_NEW_KEY || name < 0)
            continue;
        const VARIANT& description = instance.values[static_cast<std::size_t>(name)];
        if (description.Type() != VT_BSTR) continue;
        std::u16string text(description.BstrVal().Str());
        text.push_back(u'\0');
        RegSetValueEx(key, u"DriverDesc", REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                      static_cast<DWORD>(2 * text.size()));
    }
}

HRESULT OpenRepository(std::shared_ptr<CimRepository>* out, std::string* error)
{
    if (out == nullptr) return E_POINTER;
    RepositoryCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    if (cache.forTesting) {
        *out = cache.forTesting;
        return S_OK;
    }
    std::string path = DefaultRepositoryPath();
    if (path.empty()) {
        if (error) *error = "no state root";
        return WBEM_E_FAILED;
    }
    if (!cache.repository || cache.path != path || cache.repository->Stamp() != CimRepository::StampOf(path)) {
        std::string why;
        auto loaded = CimRepository::Load(path, &why);
        if (!loaded) {
            if (error) *error = why;
            return WBEM_E_FAILED;
        }
        SeedAdapterClassKeys(*loaded);
        cache.repository = std::move(loaded);
        cache.path = path;
    }
    *out = cache.repository;
    return S_OK;
}

void SetRepositoryForTesting(std::shared_ptr<CimRepository> repository)
{
    RepositoryCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    cache.forTesting = std::move(repository);
}

} // namespace plat::wmi
