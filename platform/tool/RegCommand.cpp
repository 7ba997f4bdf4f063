#include "platform/tool/RegCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/tool/ToolStatus.h"

namespace plat::tool {
namespace {

const char* const kUsageText =
    "usage: kplat reg query  <KEY> [/v <name> | /ve] [/s]\n"
    "       kplat reg add    <KEY> [/v <name> | /ve] [/t <type>] [/d <data>] [/f]\n"
    "       kplat reg delete <KEY> [/v <name> | /ve | /va] [/f]\n";

struct Options {
    std::string command;
    HKEY root = nullptr;
    std::u16string rootName;
    std::u16string subKey;
    std::optional<std::u16string> value; // "" for /ve
    bool allValues = false;              // /va
    bool recurse = false;                // /s
    std::string type = "REG_SZ";
    std::optional<std::string> data;
};

struct TypeName {
    const char* name;
    DWORD type;
};
const TypeName kTypes[] = {{"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
                           {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
                           {"REG_QWORD", REG_QWORD}};

std::string TypeToName(DWORD type)
{
    for (const auto& t : kTypes)
        if (t.type == type) return t.name;
    return "REG_TYPE_" + std::to_string(type);
}

bool IsOption(const std::string& arg, const char* name)
{
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
    return EqualsNoCase(Utf8ToUtf16(arg.substr(1)), Utf8ToUtf16(name));
}

bool ParseKey(const std::string& text, Options* o)
{
    std::u16string path = Utf8ToUtf16(text);
    std::u16string rootPart = path.substr(0, path.find(u'\\'));
    o->subKey = rootPart.size() < path.size() ? path.substr(rootPart.size() + 1) : std::u16string();
    const struct {
        const char16_t* shortName;
        const char16_t* longName;
        HKEY key;
    } roots[] = {{u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                 {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                 {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
    for (const auto& r : roots) {
        if (EqualsNoCase(rootPart, r.shortName) || EqualsNoCase(rootPart, r.longName)) {
            o->root = r.key;
            o->rootName = r.longName;
            return true;
        }
    }
    return false;
}

int Usage(std::ostream& err, const std::string& why) { return UsageError(err, why, kUsageText); }

int Failure(std::ostream& err, LONG code)
{
    std::string text = Utf16ToUtf8(SystemMessageText(static_cast<std::uint32_t>(code)));
    err << "ERROR: " << (text.empty() ? "Unknown error" : text) << " (" << code << ")\n";
    return kFailed;
}

std::string Hex(const std::vector<BYTE>& data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::u16string Utf16FromBytes(const std::vector<BYTE>& data)
{
    std::u16string out;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return out;
}

// The value's data as reg.exe shows it.
std::string Show(DWORD type, const std::vector<BYTE>& data)
{
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::u16string text = Utf16FromBytes(data);
        return Utf16ToUtf8(text.substr(0, text.find(u'\0')));
    }
    case REG_MULTI_SZ: {
        std::u16string text = Utf16FromBytes(data);
        while (!text.empty() && text.back() == u'\0') text.pop_back();
        std::string out;
        for (char16_t c : text) out += c == u'\0' ? std::string("\\0") : Utf16ToUtf8(std::u16string(1, c));
        return out;
    }
    case REG_DWORD:
        if (data.size() == 4) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "0x%x",
                          static_cast<unsigned>(data[0] | (data[1] << 8) | (data[2] << 16) | (data[3] << 24)));
            return buffer;
        }
        return Hex(data);
    case REG_QWORD:
        if (data.size() == 8) {
            unsigned long long v = 0;
            for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<std::size_t>(i)];
            char buffer[24];
            std::snprintf(buffer, sizeof buffer, "0x%llx", v);
            return buffer;
        }
        return Hex(data);
    default: return Hex(data);
    }
}

bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

void AppendUtf16(std::vector<BYTE>* out, std::u16string_view text)
{
    for (char16_t c : text) {
        out->push_back(static_cast<BYTE>(c & 0xFF));
        out->push_back(static_cast<BYTE>(c >> 8));
    }
    out->push_back(0);
    out->push_back(0);
}

// The bytes to store for /t and /d, or an error text.
std::optional<std::vector<BYTE>> Encode(DWORD type, const std::string& data, std::string* why)
{
    std::vector<BYTE> out;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: AppendUtf16(&out, Utf8ToUtf16(data)); return out;
    case REG_MULTI_SZ: {
        std::size_t start = 0;
        while (!data.empty()) {
            std::size_t sep = data.find("\\0", start);
            AppendUtf16(&out, Utf8ToUtf16(data.substr(start, sep == std::string::npos ? std::string::npos : sep - start)));
            if (sep == std::string::npos) break;
            start = sep + 2;
        }
        out.push_back(0);
        out.push_back(0);
        return out;
    }
    case REG_DWORD:
    case REG_QWORD: {
        const bool isDword = type == REG_DWORD;
        unsigned long long v = 0;
        if (!ParseUnsigned(data.empty() ? "0" : data, isDword ? 0xFFFFFFFFull : ~0ull, &v)) {
            *why = "Invalid number: " + data;
            return std::nullopt;
        }
        for (int i = 0; i < (isDword ? 4 : 8); ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
        return out;
    }
    default: {
        if (data.size() % 2 != 0) {
            *why = "Hexadecimal data needs an even number of digits";
            return std::nullopt;
        }
        for (std::size_t i = 0; i < data.size(); i += 2) {
            auto nibble = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            int hi = nibble(data[i]), lo = nibble(data[i + 1]);
            if (hi < 0 || lo < 0) {
                *why = "Invalid hexadecimal data: " + data;
                return std::nullopt;
            }
            out.push_back(static_cast<BYTE>(hi * 16 + lo));
        }
        return out;
    }
    }
}

std::string ValueLabel(const std::u16string& name) { return name.empty() ? "(Default)" : Utf16ToUtf8(name); }

void PrintValue(std::ostream& out, const std::u16string& name, DWORD type, const std::vector<BYTE>& data)
{
    out << "    " << ValueLabel(name) << "    " << TypeToName(type) << "    " << Show(type, data) << "\n";
}

int QueryKey(std::ostream& out, std::ostream& err, HKEY key, const std::u16string& path, bool recurse)
{
    out << "\n" << Utf16ToUtf8(path) << "\n";
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
    LONG e;
    for (DWORD i = 0; (e = RegEnumValue(key, i, &name, &type, &data)) == ERROR_SUCCESS; ++i)
        PrintValue(out, name, type, data);
    if (e != static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return Failure(err, e);

    std::vector<std::u16string> children;
    for (DWORD i = 0; (e = RegEnumKeyEx(key, i, &name)) == ERROR_SUCCESS; ++i) children.push_back(name);
    if (e != static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return Failure(err, e);
    if (!recurse) {
        if (!children.empty()) out << "\n";
        for (const auto& child : children) out << Utf16ToUtf8(path + u"\\" + child) << "\n";
        return kOk;
    }
    for (const auto& child : children) {
        RegKey sub;
        if (LONG o = sub.Open(key, child, KEY_READ)) return Failure(err, o);
        if (int rc = QueryKey(out, err, sub, path + u"\\" + child, true)) return rc;
    }
    return kOk;
}

int Query(const Options& o, std::ostream& out, std::ostream& err)
{
    RegKey key;
    if (LONG e = key.Open(o.root, o.subKey, KEY_READ)) return Failure(err, e);
    const std::u16string path = RegKeyPath(key);
    if (o.value) {
        DWORD type = 0;
        std::vector<BYTE> data;
        if (LONG e = RegQueryValueBytes(key, *o.value, &type, &data)) return Failure(err, e);
        out << "\n" << Utf16ToUtf8(path) << "\n";
        std::u16string name;
        // Show the name as stored, not as typed.
        for (DWORD i = 0; RegEnumValue(key, i, &name, nullptr, nullptr) == ERROR_SUCCESS; ++i)
            if (EqualsNoCase(name, *o.value)) break;
        PrintValue(out, name, type, data);
        return kOk;
    }
    return QueryKey(out, err, key, path, o.recurse);
}

int Add(const Options& o, std::ostream& err)
{
    DWORD type = REG_NONE;
    bool known = false;
    for (const auto& t : kTypes) {
        if (EqualsNoCase(Utf8ToUtf16(o.type), Utf8ToUtf16(t.name))) {
            type = t.type;
            known = true;
        }
    }
    if (!known) return Usage(err, "Unknown type " + o.type);
    std::string why;
    std::optional<std::vector<BYTE>> bytes;
    if (o.value) {
        bytes = Encode(type, o.data.value_or(""), &why);
        if (!bytes) return Usage(err, why);
    }
    RegKey key;
    if (LONG e = key.Create(o.root, o.subKey, KEY_ALL_ACCESS)) return Failure(err, e);
    if (o.value) {
        if (LONG e = RegSetValueEx(key, *o.value, type, bytes->data(), static_cast<DWORD>(bytes->size())))
            return Failure(err, e);
    }
    return kOk;
}

int Delete(const Options& o, std::ostream& err)
{
    if (!o.value && !o.allValues) {
        if (o.subKey.empty()) return Usage(err, "A root key cannot be deleted");
        if (LONG e = RegDeleteTree(o.root, o.subKey)) return Failure(err, e);
        return kOk;
    }
    RegKey key;
    if (LONG e = key.Open(o.root, o.subKey, KEY_ALL_ACCESS)) return Failure(err, e);
    if (o.value) {
        if (LONG e = RegDeleteValue(key, *o.value)) return Failure(err, e);
        return kOk;
    }
    std::u16string name;
    LONG e;
    while ((e = RegEnumValue(key, 0, &name, nullptr, nullptr)) == ERROR_SUCCESS)
        if (LONG d = RegDeleteValue(key, name)) return Failure(err, d);
    return e == static_cast<LONG>(ERROR_NO_MORE_ITEMS) ? kOk : Failure(err, e);
}

} // namespace

int RunRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.size() < 2) return Usage(err, "Too few arguments");
    Options o;
    o.command = args[0];
    if (o.command != "query" && o.command != "add" && o.command != "delete")
        return Usage(err, "Unknown command " + o.command);
    if (!ParseKey(args[1], &o)) return Usage(err, "Invalid key name " + args[1]);
    bool typeGiven = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasNext = i + 1 < args.size();
        if (IsOption(a, "v") && hasNext && !o.value) {
            o.value = Utf8ToUtf16(args[++i]);
        } else if (IsOption(a, "ve") && !o.value) {
            o.value = std::u16string();
        } else if (IsOption(a, "va") && o.command == "delete") {
            o.allValues = true;
        } else if (IsOption(a, "s") && o.command == "query") {
            o.recurse = true;
        } else if (IsOption(a, "t") && hasNext && o.command == "add") {
            o.type = args[++i];
            typeGiven = true;
        } else if (IsOption(a, "d") && hasNext && o.command == "add") {
            o.data = args[++i];
        } else if (IsOption(a, "f") && o.command != "query") {
        } else {
            return Usage(err, "Invalid argument " + a);
        }
    }
    if (o.allValues && o.value) return Usage(err, "/va cannot go with /v or /ve");
    if (o.command == "add" && !o.value && (typeGiven || o.data)) return Usage(err, "/t and /d need /v or /ve");
    if (o.command == "query") return Query(o, out, err);
    if (o.command == "add") return Add(o, err);
    return Delete(o, err);
}

} // namespace plat::tool
