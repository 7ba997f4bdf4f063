#include "platform/power/PowerStoreData.h"

#include <cstddef>
#include <set>
#include <string_view>
#include <utility>

#include "platform/base/Text.h"

namespace plat::power {

namespace {

constexpr std::string_view kMagic = "KestrovaPowerStore";
constexpr std::string_view kVersion = "1";

std::string Escape(const std::u16string& text)
{
    const std::string utf8 = Utf16ToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

bool Unescape(std::string_view field, std::u16string* text)
{
    std::string utf8;
    utf8.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            utf8 += field[i];
            continue;
        }
        if (++i == field.size()) return false;
        switch (field[i]) {
        case '\\': utf8 += '\\'; break;
        case 't': utf8 += '\t'; break;
        case 'r': utf8 += '\r'; break;
        case 'n': utf8 += '\n'; break;
        default: return false;
        }
    }
    *text = Utf8ToUtf16(utf8);
    return true;
}

std::string GuidText(const GUID& guid) { return Utf16ToUtf8(UuidToString(guid)); }

bool ParseGuid(std::string_view field, GUID* guid)
{
    return UuidFromString(Utf8ToUtf16(std::string(field)), guid) == RPC_S_OK;
}

bool ParseNumber(std::string_view field, DWORD* value)
{
    if (field.empty() || field.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *value = static_cast<DWORD>(v);
    return true;
}

bool ParseOptionalNumber(std::string_view field, std::optional<DWORD>* value)
{
    if (field == "-") {
        value->reset();
        return true;
    }
    DWORD v = 0;
    if (!ParseNumber(field, &v)) return false;
    *value = v;
    return true;
}

std::vector<std::string_view> SplitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

void Line(std::string& out, std::initializer_list<std::string> fields)
{
    bool first = true;
    for (const auto& f : fields) {
        if (!first) out += '\t';
        out += f;
        first = false;
    }
    out += '\n';
}

std::string Optional(const std::optional<DWORD>& v) { return v ? std::to_string(*v) : std::string("-"); }

} // namespace

const Subgroup* StoreData::FindSubgroup(const GUID& guid) const
{
    for (const auto& s : subgroups)
        if (s.guid == guid) return &s;
    return nullptr;
}

const Setting* StoreData::FindSetting(const GUID& guid) const
{
    for (const auto& s : settings)
        if (s.guid == guid) return &s;
    return nullptr;
}

const Scheme* StoreData::FindScheme(const GUID& guid) const
{
    for (const auto& s : schemes)
        if (s.guid == guid) return &s;
    return nullptr;
}

Subgroup* StoreData::FindSubgroup(const GUID& guid)
{
    return const_cast<Subgroup*>(std::as_const(*this).FindSubgroup(guid));
}

Setting* StoreData::FindSetting(const GUID& guid) { return const_cast<Setting*>(std::as_const(*this).FindSetting(guid)); }

Scheme* StoreData::FindScheme(const GUID& guid) { return const_cast<Scheme*>(std::as_const(*this).FindScheme(guid)); }

std::string Serialize(const StoreData& data)
{
    std::string out;
    Line(out, {std::string(kMagic), std::string(kVersion)});
    if (data.active != GUID_NULL) Line(out, {"active", GuidText(data.active)});
    for (const auto& g : data.subgroups)
        Line(out, {"subgroup", GuidText(g.guid), std::to_string(g.attributes), Escape(g.name), Escape(g.description)});
    for (const auto& s : data.settings) {
        Line(out, {"setting", GuidText(s.subgroup), GuidText(s.guid), std::to_string(s.attributes),
                   std::to_string(s.defaultAC), std::to_string(s.defaultDC), Escape(s.name), Escape(s.description)});
        if (s.range)
            Line(out, {"range", GuidText(s.guid), std::to_string(s.range->minimum), std::to_string(s.range->maximum),
                       std::to_string(s.range->increment), Escape(s.range->unit)});
        for (const auto& [index, name] : s.possible)
            Line(out, {"possible", GuidText(s.guid), std::to_string(index), Escape(name)});
    }
    for (const auto& scheme : data.schemes) {
        Line(out, {"scheme", GuidText(scheme.guid), Escape(scheme.name), Escape(scheme.description)});
        for (const auto& [setting, value] : scheme.values)
            Line(out, {"value", GuidText(scheme.guid), GuidText(setting), Optional(value.ac), Optional(value.dc)});
    }
    return out;
}

bool Parse(const std::string& text, StoreData* result)
{
    StoreData data;
    std::optional<GUID> active;
    bool headerSeen = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) return false; // a cut-off last line
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        const auto f = SplitFields(line);
        if (!headerSeen) {
            if (f.size() != 2 || f[0] != kMagic || f[1] != kVersion) return false;
            headerSeen = true;
            continue;
        }
        const std::string_view tag = f[0];
        if (tag == "active" && f.size() == 2) {
            GUID g;
            if (active || !ParseGuid(f[1], &g)) return false;
            active = g;
        } else if (tag == "subgroup" && f.size() == 5) {
            Subgroup g;
            if (!ParseGuid(f[1], &g.guid) || !ParseNumber(f[2], &g.attributes) || !Unescape(f[3], &g.name) ||
                !Unescape(f[4], &g.description) || data.FindSubgroup(g.guid))
                return false;
            data.subgroups.push_back(std::move(g));
        } else if (tag == "setting" && f.size() == 8) {
            Setting s;
            if (!ParseGuid(f[1], &s.subgroup) || !ParseGuid(f[2], &s.guid) || !ParseNumber(f[3], &s.attributes) ||
                !ParseNumber(f[4], &s.defaultAC) || !ParseNumber(f[5], &s.defaultDC) || !Unescape(f[6], &s.name) ||
                !Unescape(f[7], &s.description) || !data.FindSubgroup(s.subgroup) || data.FindSetting(s.guid))
                return false;
            data.settings.push_back(std::move(s));
        } else if (tag == "range" && f.size() == 6) {
            GUID g;
            PowerValueRange r;
            if (!ParseGuid(f[1], &g) || !ParseNumber(f[2], &r.minimum) || !ParseNumber(f[3], &r.maximum) ||
                !ParseNumber(f[4], &r.increment) || !Unescape(f[5], &r.unit))
                return false;
            Setting* s = data.FindSetting(g);
            if (!s || s->range) return false;
            s->range = std::move(r);
        } else if (tag == "possible" && f.size() == 4) {
            GUID g;
            DWORD index = 0;
            std::u16string name;
            if (!ParseGuid(f[1], &g) || !ParseNumber(f[2], &index) || !Unescape(f[3], &name)) return false;
            Setting* s = data.FindSetting(g);
            if (!s || !s->possible.emplace(index, std::move(name)).second) return false;
        } else if (tag == "scheme" && f.size() == 4) {
            Scheme s;
            if (!ParseGuid(f[1], &s.guid) || !Unescape(f[2], &s.name) || !Unescape(f[3], &s.description) ||
                data.FindScheme(s.guid))
                return false;
            data.schemes.push_back(std::move(s));
        } else if (tag == "value" && f.size() == 5) {
            GUID schemeGuid, settingGuid;
            SchemeValue v;
            if (!ParseGuid(f[1], &schemeGuid) || !ParseGuid(f[2], &settingGuid) || !ParseOptionalNumber(f[3], &v.ac) ||
                !ParseOptionalNumber(f[4], &v.dc))
                return false;
            Scheme* scheme = data.FindScheme(schemeGuid);
            if (!scheme || !data.FindSetting(settingGuid) || !scheme->values.emplace(settingGuid, v).second)
                return false;
        } else {
            return false;
        }
    }
    if (!headerSeen) return false;
    if (active) {
        if (!data.FindScheme(*active)) return false;
        data.active = *active;
    }
    *result = std::move(data);
    return true;
}

} // namespace plat::power
