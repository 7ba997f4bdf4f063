#include "platform/scripting/JScriptEngine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "duktape.h"
#include "platform/scripting/DispatchBinding.h"

#if !defined(DUK_USE_EXEC_TIMEOUT_CHECK) || !defined(DUK_USE_CPP_EXCEPTIONS) || !defined(DUK_USE_INTERRUPT_COUNTER)
#error "Duktape must come from kestrova_duktape: its configuration turns on the timeout hook and C++ exceptions"
#endif

// Duktape's execution-timeout hook (see cmake/Duktape.cmake): polled by the
// interpreter every so many instructions. Once it answers true, Duktape throws at
// every further instruction, so no catch or finally of the script runs again.
int KestrovaDuktapeTimeoutCheck(void* udata);

namespace plat {

namespace {

constexpr const char* kSlotKey = DUK_HIDDEN_SYMBOL("slot");
constexpr const char* kNameKey = DUK_HIDDEN_SYMBOL("name");
constexpr const char* kSourceKey = DUK_HIDDEN_SYMBOL("source");
constexpr const char* kLineKey = DUK_HIDDEN_SYMBOL("line");
constexpr const char* kObjectsKey = DUK_HIDDEN_SYMBOL("objects");
constexpr const char* kHandlerKey = DUK_HIDDEN_SYMBOL("handler");
constexpr const char* kBlocksKey = DUK_HIDDEN_SYMBOL("blocks");

// Days between the variant epoch (1899-12-30) and the Unix epoch.
constexpr double kUnixEpochDate = 25569.0;
constexpr double kMsPerDay = 86400000.0;

// Every block keeps the header of its allocation: its size, for the memory cap.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Duktape's strings are UTF-8 with each UTF-16 unit of a surrogate pair encoded on
// its own (CESU-8), so a string keeps its UTF-16 length and lone surrogates.
std::string ToCesu8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string FromCesu8(const char* data, std::size_t size)
{
    std::u16string out;
    out.reserve(size);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        const std::size_t extra = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        bool ok = extra > 0 && size - i > extra;
        char32_t cp = lead & (0x3F >> extra);
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (!ok || cp > 0x10FFFF) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        i += extra + 1;
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

void PushText(duk_context* ctx, std::u16string_view text)
{
    const std::string bytes = ToCesu8(text);
    duk_push_lstring(ctx, bytes.data(), bytes.size());
}

std::u16string TextAt(duk_context* ctx, duk_idx_t idx)
{
    duk_size_t size = 0;
    const char* data = duk_get_lstring(ctx, idx, &size);
    return data ? FromCesu8(data, size) : std::u16string();
}

// Raised by Duktape's fatal handler: the heap is beyond use.
class DuktapeFatal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Block {
    ULONG startLine;
};

class CJScriptLanguage final : public CScriptLanguage {
public:
    explicit CJScriptLanguage(CScriptContext& context);
    ~CJScriptLanguage() override;

    std::optional<ScriptError> Compile(std::u16string_view text, ULONG startLine) override;
    std::optional<ScriptError> RunPending() override;

    CScriptContext& Context() noexcept { return m_context; }

    static CJScriptLanguage& Of(duk_context* ctx)
    {
        duk_memory_functions functions;
        duk_get_memory_functions(ctx, &functions);
        return *static_cast<CJScriptLanguage*>(functions.udata);
    }

    // Pushes a host object as its Proxy (the same Proxy for the same object), or null.
    void PushObject(duk_context* ctx, IDispatch* object);
    IDispatch* ObjectOfSlot(std::size_t slot) const { return m_objects.at(slot).Get(); }
    // The host object a value is the Proxy of, or null.
    IDispatch* ObjectAt(duk_context* ctx, duk_idx_t idx) const;

private:
    static void* Alloc(void* udata, duk_size_t size);
    static void* Realloc(void* udata, void* ptr, duk_size_t size);
    static void Free(void* udata, void* ptr);
    [[noreturn]] static void Fatal(void* udata, const char* message);

    static duk_ret_t SetUp(duk_context* ctx, void* udata);
    static duk_ret_t CompileBlock(duk_context* ctx, void* udata);
    static duk_ret_t RunBlock(duk_context* ctx, void* udata);
    static duk_ret_t DescribeError(duk_context* ctx, void* udata);

    // The error on top of the stack as the site receives it.
    ScriptError ErrorOnTop(ULONG startLine, bool compiling);
    void DefineNamedItems();

    CScriptContext& m_context;
    duk_context* m_ctx = nullptr;
    bool m_broken = false;
    std::vector<Block> m_blocks;
    std::size_t m_nextToRun = 0;
    std::size_t m_namedItemsDefined = 0;

    std::vector<CComPtr<IDispatch>> m_objects;
    std::map<IUnknown*, std::size_t> m_slotOfIdentity;
    std::unordered_map<void*, std::size_t> m_slotOfProxy;
};

// ---- values ----------------------------------------------------------------------

int CallerLine(duk_context* ctx)
{
    duk_inspect_callstack_entry(ctx, -2);
    int line = 0;
    if (duk_is_object(ctx, -1)) {
        duk_get_prop_string(ctx, -1, "lineNumber");
        line = duk_get_int_default(ctx, -1, 0);
        duk_pop(ctx);
    }
    duk_pop(ctx);
    return line;
}

[[noreturn]] void ThrowScriptError(duk_context* ctx, HRESULT hr, std::u16string_view source,
                                   std::u16string_view description)
{
    const int line = CallerLine(ctx);
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", "");
    PushText(ctx, description);
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, "message");
    duk_put_prop_string(ctx, -2, "description");
    duk_push_int(ctx, static_cast<duk_int_t>(hr));
    duk_put_prop_string(ctx, -2, "number");
    if (!source.empty()) {
        PushText(ctx, source);
        duk_put_prop_string(ctx, -2, kSourceKey);
    }
    duk_push_int(ctx, line);
    duk_put_prop_string(ctx, -2, kLineKey);
    (void)duk_throw(ctx);
    std::abort(); // duk_throw does not return
}

[[noreturn]] void ThrowHostError(duk_context* ctx, const HostError& error)
{
    ThrowScriptError(ctx, error.hr, error.source, error.description);
}

[[noreturn]] void ThrowFailure(duk_context* ctx, HRESULT hr)
{
    ThrowScriptError(ctx, hr, {}, SystemMessageText(static_cast<std::uint32_t>(hr)));
}

void PushVariant(duk_context* ctx, const VARIANT& value)
{
    CJScriptLanguage& self = CJScriptLanguage::Of(ctx);
    if (value.IsArray()) {
        const SAFEARRAY* array = value.ArrayVal();
        duk_push_array(ctx);
        if (array == nullptr) return;
        for (ULONG i = 0; i < array->Count(); ++i) {
            VARIANT element;
            if (HRESULT hr = array->GetElement(array->LBound() + static_cast<LONG>(i), &element); FAILED(hr))
                ThrowFailure(ctx, hr);
            PushVariant(ctx, element);
            duk_put_prop_index(ctx, -2, i);
        }
        return;
    }
    switch (value.Type()) {
    case VT_EMPTY: duk_push_undefined(ctx); return;
    case VT_NULL: duk_push_null(ctx); return;
    case VT_BOOL: duk_push_boolean(ctx, value.BoolVal()); return;
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT: duk_push_number(ctx, static_cast<double>(value.IntVal())); return;
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT: duk_push_number(ctx, static_cast<double>(value.UIntVal())); return;
    case VT_R4:
    case VT_R8: duk_push_number(ctx, value.RealVal()); return;
    case VT_DATE:
        duk_get_global_string(ctx, "Date");
        duk_push_number(ctx, (value.RealVal() - kUnixEpochDate) * kMsPerDay);
        duk_new(ctx, 1);
        return;
    case VT_BSTR: PushText(ctx, value.BstrVal().View()); return;
    case VT_ERROR:
        if (IsMissingArgument(value))
            duk_push_undefined(ctx);
        else
            duk_push_int(ctx, static_cast<duk_int_t>(value.ErrorVal()));
        return;
    case VT_DISPATCH: {
        CComPtr<IDispatch> object;
        if (value.UnknownVal() != nullptr &&
            FAILED(value.UnknownVal()->QueryInterface(IID_IDispatch, object.ReceiveVoid())))
            ThrowFailure(ctx, DISP_E_TYPEMISMATCH);
        self.PushObject(ctx, object.Get());
        return;
    }
    default: ThrowFailure(ctx, DISP_E_TYPEMISMATCH);
    }
}

// The script value at idx as a VARIANT for a host; a value no VARIANT holds throws.
VARIANT VariantAt(duk_context* ctx, duk_idx_t idx)
{
    switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED: return VARIANT();
    case DUK_TYPE_NULL: return VARIANT::Null();
    case DUK_TYPE_BOOLEAN: return VARIANT::FromBool(duk_get_boolean(ctx, idx) != 0);
    case DUK_TYPE_NUMBER: {
        const double d = duk_get_number(ctx, idx);
        if (std::trunc(d) == d && d >= std::numeric_limits<std::int32_t>::min() &&
            d <= std::numeric_limits<std::int32_t>::max() && !(d == 0 && std::signbit(d)))
            return VARIANT::FromI4(static_cast<std::int32_t>(d));
        return VARIANT::FromR8(d);
    }
    case DUK_TYPE_STRING:
        if (!duk_is_symbol(ctx, idx)) return VARIANT::FromBstr(TextAt(ctx, idx));
        break;
    case DUK_TYPE_OBJECT: {
        CJScriptLanguage& self = CJScriptLanguage::Of(ctx);
        if (IDispatch* object = self.ObjectAt(ctx, idx)) return VARIANT::FromDispatch(CComPtr<IUnknown>(object));
        idx = duk_normalize_index(ctx, idx);
        duk_get_global_string(ctx, "Date");
        const bool isDate = duk_instanceof(ctx, idx, -1) != 0;
        duk_pop(ctx);
        if (isDate) {
            duk_get_prop_string(ctx, idx, "getTime");
            duk_dup(ctx, idx);
            duk_call_method(ctx, 0);
            const double ms = duk_get_number(ctx, -1);
            duk_pop(ctx);
            return VARIANT::FromDate(ms / kMsPerDay + kUnixEpochDate);
        }
        break;
    }
    default: break;
    }
    ThrowFailure(ctx, DISP_E_TYPEMISMATCH);
}

std::vector<VARIANT> ArgumentsOf(duk_context* ctx)
{
    std::vector<VARIANT> args;
    const duk_idx_t count = duk_get_top(ctx);
    for (duk_idx_t i = 0; i < count; ++i) args.push_back(VariantAt(ctx, i));
    return args;
}

std::u16string HiddenText(duk_context* ctx, duk_idx_t idx, const char* key)
{
    duk_get_prop_string(ctx, idx, key);
    std::u16string text = TextAt(ctx, -1);
    duk_pop(ctx);
    return text;
}

std::size_t HiddenSlot(duk_context* ctx, duk_idx_t idx)
{
    duk_get_prop_string(ctx, idx, kSlotKey);
    const auto slot = static_cast<std::size_t>(duk_get_uint(ctx, -1));
    duk_pop(ctx);
    return slot;
}

// ---- host objects ----------------------------------------------------------------

// A member that is a method (or a get that wants arguments), called with the
// script's arguments.
duk_ret_t CallMember(duk_context* ctx)
{
    std::vector<VARIANT> args = ArgumentsOf(ctx);
    duk_push_current_function(ctx);
    const std::size_t slot = HiddenSlot(ctx, -1);
    const std::u16string name = HiddenText(ctx, -1, kNameKey);
    duk_pop(ctx);
    CJScriptLanguage& self = CJScriptLanguage::Of(ctx);
    VARIANT result;
    HostError error;
    if (FAILED(InvokeMember(self.ObjectOfSlot(slot), name, MemberAccess::Call, args, &result, error)))
        ThrowHostError(ctx, error);
    PushVariant(ctx, result);
    return 1;
}

// Proxy trap get(target, key, receiver).
duk_ret_t GetTrap(duk_context* ctx)
{
    if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return 0;
    const std::size_t slot = HiddenSlot(ctx, 0);
    const std::u16string name = TextAt(ctx, 1);
    CJScriptLanguage& self = CJScriptLanguage::Of(ctx);
    VARIANT value;
    HostError error;
    const HRESULT hr = InvokeMember(self.ObjectOfSlot(slot), name, MemberAccess::Get, {}, &value, error);
    if (SUCCEEDED(hr)) {
        PushVariant(ctx, value);
        return 1;
    }
    if (hr != DISP_E_MEMBERNOTFOUND && hr != DISP_E_BADPARAMCOUNT && hr != DISP_E_PARAMNOTOPTIONAL)
        ThrowHostError(ctx, error);
    duk_push_c_function(ctx, CallMember, DUK_VARARGS);
    duk_push_uint(ctx, static_cast<duk_uint_t>(slot));
    duk_put_prop_string(ctx, -2, kSlotKey);
    duk_dup(ctx, 1);
    duk_put_prop_string(ctx, -2, kNameKey);
    return 1;
}

// Proxy trap set(target, key, value, receiver).
duk_ret_t SetTrap(duk_context* ctx)
{
    if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) {
        duk_push_false(ctx);
        return 1;
    }
    const std::size_t slot = HiddenSlot(ctx, 0);
    const std::u16string name = TextAt(ctx, 1);
    std::vector<VARIANT> args{VariantAt(ctx, 2)};
    CJScriptLanguage& self = CJScriptLanguage::Of(ctx);
    HostError error;
    HRESULT hr = DISP_E_MEMBERNOTFOUND;
    if (args[0].Type() == VT_DISPATCH)
        hr = InvokeMember(self.ObjectOfSlot(slot), name, MemberAccess::PutRef, args, nullptr, error);
    if (hr == DISP_E_MEMBERNOTFOUND)
        hr = InvokeMember(self.ObjectOfSlot(slot), name, MemberAccess::Put, args, nullptr, error);
    if (FAILED(hr)) ThrowHostError(ctx, error);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t NamedItemGetter(duk_context* ctx)
{
    duk_push_current_function(ctx);
    const std::u16string name = HiddenText(ctx, -1, kNameKey);
    duk_pop(ctx);
    CJScriptLanguage& self = CJScriptLanguage::Of(ctx);
    CComPtr<IDispatch> object;
    if (HRESULT hr = self.Context().GetNamedItem(name, object); FAILED(hr)) ThrowFailure(ctx, hr);
    self.PushObject(ctx, object.Get());
    return 1;
}

duk_ret_t ActiveXObject(duk_context* ctx)
{
    if (!duk_is_string(ctx, 0) || duk_is_symbol(ctx, 0)) ThrowFailure(ctx, DISP_E_TYPEMISMATCH);
    const std::u16string progId = TextAt(ctx, 0);
    CComPtr<IDispatch> object;
    HostError error;
    if (FAILED(CreateObjectByProgID(progId, object, error))) ThrowHostError(ctx, error);
    CJScriptLanguage::Of(ctx).PushObject(ctx, object.Get());
    return 1;
}

duk_ret_t NotSupported(duk_context* ctx) { ThrowScriptError(ctx, E_NOTIMPL, {}, u"not supported"); }

// ---- the language ----------------------------------------------------------------

CJScriptLanguage::CJScriptLanguage(CScriptContext& context) : m_context(context)
{
    m_ctx = duk_create_heap(Alloc, Realloc, Free, this, Fatal);
    if (m_ctx == nullptr) throw std::bad_alloc();
    if (duk_safe_call(m_ctx, SetUp, this, 0, 1) != DUK_EXEC_SUCCESS) {
        duk_destroy_heap(m_ctx);
        throw std::bad_alloc();
    }
    duk_pop(m_ctx);
}

CJScriptLanguage::~CJScriptLanguage()
{
    if (m_ctx != nullptr) duk_destroy_heap(m_ctx);
    // The Proxies are gone with the heap; the references they stood for go now.
    m_objects.clear();
}

void* CJScriptLanguage::Alloc(void* udata, duk_size_t size)
{
    auto* self = static_cast<CJScriptLanguage*>(udata);
    if (!self->m_context.Reserve(size)) return nullptr;
    void* raw = std::malloc(kHeader + size);
    if (raw == nullptr) {
        self->m_context.Unreserve(size);
        return nullptr;
    }
    std::memcpy(raw, &size, sizeof size);
    return static_cast<char*>(raw) + kHeader;
}

void* CJScriptLanguage::Realloc(void* udata, void* ptr, duk_size_t size)
{
    if (ptr == nullptr) return Alloc(udata, size);
    if (size == 0) {
        Free(udata, ptr);
        return nullptr;
    }
    auto* self = static_cast<CJScriptLanguage*>(udata);
    char* raw = static_cast<char*>(ptr) - kHeader;
    duk_size_t old = 0;
    std::memcpy(&old, raw, sizeof old);
    if (size > old && !self->m_context.Reserve(size - old)) return nullptr;
    void* moved = std::realloc(raw, kHeader + size);
    if (moved == nullptr) {
        if (size > old) self->m_context.Unreserve(size - old);
        return nullptr;
    }
    if (size < old) self->m_context.Unreserve(old - size);
    std::memcpy(moved, &size, sizeof size);
    return static_cast<char*>(moved) + kHeader;
}

void CJScriptLanguage::Free(void* udata, void* ptr)
{
    if (ptr == nullptr) return;
    char* raw = static_cast<char*>(ptr) - kHeader;
    duk_size_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    static_cast<CJScriptLanguage*>(udata)->m_context.Unreserve(size);
    std::free(raw);
}

void CJScriptLanguage::Fatal(void* udata, const char* message)
{
    static_cast<CJScriptLanguage*>(udata)->m_broken = true;
    throw DuktapeFatal(message ? message : "Duktape fatal error");
}

duk_ret_t CJScriptLanguage::SetUp(duk_context* ctx, void*)
{
    duk_push_global_stash(ctx);
    duk_push_array(ctx);
    duk_put_prop_string(ctx, -2, kObjectsKey);
    duk_push_array(ctx);
    duk_put_prop_string(ctx, -2, kBlocksKey);
    duk_push_object(ctx);
    duk_push_c_function(ctx, GetTrap, 3);
    duk_put_prop_string(ctx, -2, "get");
    duk_push_c_function(ctx, SetTrap, 4);
    duk_put_prop_string(ctx, -2, "set");
    duk_put_prop_string(ctx, -2, kHandlerKey);
    duk_pop(ctx);

    duk_push_global_object(ctx);
    duk_push_c_function(ctx, ActiveXObject, 1);
    duk_put_prop_string(ctx, -2, "ActiveXObject");
    duk_push_c_function(ctx, NotSupported, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, "alert");
    // Duktape's own global lets a script set finalizers, code that would run when
    // the heap is destroyed, after the host has stopped watching.
    duk_del_prop_string(ctx, -1, "Duktape");
    duk_pop(ctx);
    duk_push_undefined(ctx);
    return 1;
}

void CJScriptLanguage::PushObject(duk_context* ctx, IDispatch* object)
{
    if (object == nullptr) {
        duk_push_null(ctx);
        return;
    }
    CComPtr<IUnknown> identity;
    if (FAILED(object->QueryInterface(IID_IUnknown, identity.ReceiveVoid()))) ThrowFailure(ctx, E_NOINTERFACE);

    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kObjectsKey);
    duk_remove(ctx, -2);
    if (auto found = m_slotOfIdentity.find(identity.Get()); found != m_slotOfIdentity.end()) {
        duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(found->second));
        duk_remove(ctx, -2);
        return;
    }
    const std::size_t slot = m_objects.size();
    duk_push_object(ctx);
    duk_push_uint(ctx, static_cast<duk_uint_t>(slot));
    duk_put_prop_string(ctx, -2, kSlotKey);
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kHandlerKey);
    duk_remove(ctx, -2);
    duk_push_proxy(ctx, 0);
    duk_dup_top(ctx);
    duk_put_prop_index(ctx, -3, static_cast<duk_uarridx_t>(slot));
    duk_remove(ctx, -2);
    // The stash keeps the Proxy for the heap's life, so its address stays its own.
    m_objects.emplace_back(object);
    m_slotOfIdentity.emplace(identity.Get(), slot);
    m_slotOfProxy.emplace(duk_get_heapptr(ctx, -1), slot);
}

IDispatch* CJScriptLanguage::ObjectAt(duk_context* ctx, duk_idx_t idx) const
{
    auto found = m_slotOfProxy.find(duk_get_heapptr(ctx, idx));
    return found == m_slotOfProxy.end() ? nullptr : m_objects[found->second].Get();
}

void CJScriptLanguage::DefineNamedItems()
{
    const std::vector<std::u16string>& names = m_context.NamedItems();
    for (; m_namedItemsDefined < names.size(); ++m_namedItemsDefined) {
        duk_push_global_object(m_ctx);
        PushText(m_ctx, names[m_namedItemsDefined]);
        duk_push_c_function(m_ctx, NamedItemGetter, 0);
        duk_dup(m_ctx, -2);
        duk_put_prop_string(m_ctx, -2, kNameKey);
        duk_def_prop(m_ctx, -3, DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_FORCE);
        duk_pop(m_ctx);
    }
}

struct CompileRequest {
    std::string text;
};

duk_ret_t CJScriptLanguage::CompileBlock(duk_context* ctx, void* udata)
{
    const auto& request = *static_cast<const CompileRequest*>(udata);
    duk_push_lstring(ctx, request.text.data(), request.text.size());
    duk_push_string(ctx, "script");
    duk_compile(ctx, 0);
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kBlocksKey);
    duk_dup(ctx, -3);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(duk_get_length(ctx, -2)));
    duk_pop_3(ctx);
    duk_push_undefined(ctx);
    return 1;
}

struct RunRequest {
    CJScriptLanguage* self;
    std::size_t block;
};

duk_ret_t CJScriptLanguage::RunBlock(duk_context* ctx, void* udata)
{
    const auto& request = *static_cast<const RunRequest*>(udata);
    request.self->DefineNamedItems();
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kBlocksKey);
    duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(request.block));
    // The block runs once; its code need not stay.
    duk_push_undefined(ctx);
    duk_put_prop_index(ctx, -3, static_cast<duk_uarridx_t>(request.block));
    duk_call(ctx, 0);
    return 1;
}

std::optional<ScriptError> CJScriptLanguage::Compile(std::u16string_view text, ULONG startLine)
{
    if (m_broken) return ScriptError{E_UNEXPECTED, std::u16string(m_context.Sources().runtime), u"", 0, 0};
    CompileRequest request{ToCesu8(text)};
    if (duk_safe_call(m_ctx, CompileBlock, &request, 0, 1) != DUK_EXEC_SUCCESS) {
        ScriptError error = ErrorOnTop(startLine, true);
        duk_pop(m_ctx);
        return error;
    }
    duk_pop(m_ctx);
    m_blocks.push_back(Block{startLine});
    return std::nullopt;
}

std::optional<ScriptError> CJScriptLanguage::RunPending()
{
    while (m_nextToRun < m_blocks.size()) {
        if (m_broken) return ScriptError{E_UNEXPECTED, std::u16string(m_context.Sources().runtime), u"", 0, 0};
        const std::size_t block = m_nextToRun++;
        RunRequest request{this, block};
        if (duk_safe_call(m_ctx, RunBlock, &request, 0, 1) != DUK_EXEC_SUCCESS) {
            ScriptError error = ErrorOnTop(m_blocks[block].startLine, false);
            duk_pop(m_ctx);
            return error;
        }
        duk_pop(m_ctx);
    }
    return std::nullopt;
}

struct Described {
    bool isError = false;
    std::u16string text;
    std::u16string source;
    int line = 0;
    bool hasNumber = false;
    double number = 0;
};

duk_ret_t CJScriptLanguage::DescribeError(duk_context* ctx, void* udata)
{
    auto& out = *static_cast<Described*>(udata);
    // [ error ]
    out.isError = duk_is_error(ctx, 0) != 0;
    if (out.isError) {
        duk_get_prop_string(ctx, 0, "message");
        out.text = TextAt(ctx, -1);
        duk_pop(ctx);
        if (duk_has_prop_string(ctx, 0, kLineKey)) {
            duk_get_prop_string(ctx, 0, kLineKey);
        } else {
            duk_get_prop_string(ctx, 0, "lineNumber");
        }
        out.line = duk_get_int_default(ctx, -1, 0);
        duk_pop(ctx);
        out.source = HiddenText(ctx, 0, kSourceKey);
        duk_get_prop_string(ctx, 0, "number");
        out.hasNumber = duk_is_number(ctx, -1) != 0;
        out.number = duk_get_number_default(ctx, -1, 0);
        duk_pop(ctx);
    } else {
        // Anything else thrown: its text (never a call into a host object).
        if (CJScriptLanguage::Of(ctx).ObjectAt(ctx, 0) != nullptr) {
            out.text = u"[object]";
        } else {
            duk_to_string(ctx, 0);
            out.text = TextAt(ctx, 0);
        }
    }
    duk_push_undefined(ctx);
    return 1;
}

ScriptError CJScriptLanguage::ErrorOnTop(ULONG startLine, bool compiling)
{
    Described described;
    // The call takes the error and leaves one value in its place, which the caller pops.
    const bool describedOk = duk_safe_call(m_ctx, DescribeError, &described, 1, 1) == DUK_EXEC_SUCCESS;
    const ULONG line = described.line > 0 ? startLine + static_cast<ULONG>(described.line - 1) : 0;
    if (m_context.MustStop()) return m_context.StopError(line);

    ScriptError error;
    error.line = line;
    error.source = !described.source.empty() ? described.source
                   : compiling               ? std::u16string(m_context.Sources().compilation)
                                             : std::u16string(m_context.Sources().runtime);
    error.description = describedOk ? described.text : u"";
    if (compiling) {
        // Duktape's syntax errors end in " (line N)": the position is reported apart.
        const std::size_t at = error.description.rfind(u" (line ");
        if (at != std::u16string::npos && error.description.back() == u')') error.description.resize(at);
    }
    // A host's failure (or a number the script gave its error) is the scode.
    error.scode = E_FAIL;
    if (described.hasNumber && std::trunc(described.number) == described.number &&
        described.number >= std::numeric_limits<std::int32_t>::min() &&
        described.number <= std::numeric_limits<std::uint32_t>::max()) {
        const auto code = static_cast<HRESULT>(static_cast<std::uint32_t>(static_cast<std::int64_t>(described.number)));
        if (FAILED(code)) error.scode = code;
    }
    if (error.description.empty()) error.description = SystemMessageText(static_cast<std::uint32_t>(error.scode));
    return error;
}

} // namespace

std::unique_ptr<CScriptLanguage> MakeJScriptLanguage(CScriptContext& context)
{
    return std::make_unique<CJScriptLanguage>(context);
}

} // namespace plat

int KestrovaDuktapeTimeoutCheck(void* udata)
{
    return static_cast<plat::CJScriptLanguage*>(udata)->Context().MustStop() ? 1 : 0;
}
