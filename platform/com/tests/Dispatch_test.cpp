#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/base/Text.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"

namespace {

struct ICalc : IDispatch {
    static constexpr IID kIID = MakeGuid("33333333-0000-0000-0000-000000000001");
    using Base = IDispatch;
};

constexpr DISPID kSubtract = 1, kGreet = 2, kTotal = 3, kCount = 4, kDouble = 5, kFail = 6, kThrow = 7;

void SetThreadErrorInfo(const char16_t* source, const char16_t* description)
{
    ASSERT_EQ(plat::SetThreadErrorInfo(GUID{}, source, description), S_OK);
}

class CCalc final : public plat::CDispatchImpl<ICalc> {
public:
    CCalc()
        : CDispatchImpl({
              {u"Subtract", kSubtract, DISPATCH_METHOD, 2, 0,
               [](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT x, y;
                   if (HRESULT hr = args.Get(0, VT_I4, x); FAILED(hr)) return hr;
                   if (HRESULT hr = args.Get(1, VT_I4, y); FAILED(hr)) return hr;
                   return VARIANT::FromI4(static_cast<std::int32_t>(x.IntVal() - y.IntVal()));
               }},
              {u"Greet", kGreet, DISPATCH_METHOD, 1, 1,
               [](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT name, greeting = VARIANT::FromBstr(u"Hello");
                   if (HRESULT hr = args.Get(0, VT_BSTR, name); FAILED(hr)) return hr;
                   if (!args.IsMissing(1))
                       if (HRESULT hr = args.Get(1, VT_BSTR, greeting); FAILED(hr)) return hr;
                   return VARIANT::FromBstr(greeting.BstrVal().Str() + u", " + name.BstrVal().Str());
               }},
              {u"Total", kTotal, DISPATCH_PROPERTYGET, 0, 0,
               [this](plat::CDispArgs&) -> plat::DispResult { return VARIANT::FromI4(m_total); }},
              {u"Total", kTotal, DISPATCH_PROPERTYPUT, 0, 0,
               [this](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT value;
                   if (HRESULT hr = args.Get(0, VT_I4, value); FAILED(hr)) return hr;
                   m_total = static_cast<std::int32_t>(value.IntVal());
                   return S_OK;
               }},
              {u"Count", kCount, DISPATCH_PROPERTYGET, 0, 0,
               [](plat::CDispArgs&) -> plat::DispResult { return VARIANT::FromI4(3); }},
              {u"Double", kDouble, DISPATCH_METHOD, 1, 0,
               [](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT n;
                   if (HRESULT hr = args.Get(0, VT_I4, n); FAILED(hr)) return hr;
                   return args.Put(0, VARIANT::FromI4(static_cast<std::int32_t>(2 * n.IntVal())));
               }},
              // Fail(explain): E_ACCESSDENIED, with error information when explain is given.
              {u"Fail", kFail, DISPATCH_METHOD, 0, 1,
               [](plat::CDispArgs& args) -> plat::DispResult {
                   if (!args.IsMissing(0)) SetThreadErrorInfo(u"Test.Calc", u"The calculator broke");
                   return E_ACCESSDENIED;
               }},
              {u"Throw", kThrow, DISPATCH_METHOD, 0, 0,
               [](plat::CDispArgs&) -> plat::DispResult { throw std::runtime_error("escaped"); }},
          })
    {
    }

private:
    std::int32_t m_total = 0;
};

struct Outcome {
    HRESULT hr = E_UNEXPECTED;
    VARIANT result;
    EXCEPINFO excep;
    UINT argErr = 999;
};

// Invokes with the arguments in natural order, laid out as a script engine does;
// for a put the last of them is the value.
Outcome Call(IDispatch* object, DISPID member, WORD flags, std::vector<VARIANT> args = {})
{
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID putId = DISPID_PROPERTYPUT;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    DISPPARAMS params{reversed.data(), put ? &putId : nullptr, static_cast<UINT>(reversed.size()), put ? 1u : 0u};
    Outcome out;
    out.hr = object->Invoke(member, IID_NULL, 0, flags, &params, &out.result, &out.excep, &out.argErr);
    return out;
}

VARIANT Str(const char16_t* text) { return VARIANT::FromBstr(text); }
std::string Utf8(const VARIANT& v) { return plat::Utf16ToUtf8(v.BstrVal().View()); }

constexpr WORD kCallOrRead = DISPATCH_METHOD | DISPATCH_PROPERTYGET;

class DispatchTest : public ::testing::Test {
protected:
    CComPtr<CCalc> m_calc = MakeComObject<CCalc>();
    IDispatch* m_dispatch = m_calc.Get();
};

TEST_F(DispatchTest, NamesMapToDispidsWithoutRegardToCase)
{
    CComPtr<IDispatch> viaQuery;
    ASSERT_EQ(m_calc.QueryInterface(viaQuery), S_OK);
    EXPECT_EQ(viaQuery.Get(), m_dispatch);

    struct Case {
        std::vector<const char16_t*> names;
        HRESULT expected;
        std::vector<DISPID> ids;
    } cases[] = {
        {{u"subtract"}, S_OK, {kSubtract}},
        {{u"TOTAL"}, S_OK, {kTotal}},
        {{u"Nothing"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        // No member has named parameters.
        {{u"Greet", u"name"}, DISP_E_UNKNOWNNAME, {kGreet, DISPID_UNKNOWN}},
    };
    for (const Case& c : cases) {
        std::vector<DISPID> ids(c.names.size(), 12345);
        EXPECT_EQ(m_dispatch->GetIDsOfNames(IID_NULL, c.names.data(), static_cast<UINT>(c.names.size()), 0, ids.data()),
                  c.expected)
            << plat::Utf16ToUtf8(c.names[0]);
        EXPECT_EQ(ids, c.ids) << plat::Utf16ToUtf8(c.names[0]);
    }
    const char16_t* name = u"Total";
    DISPID id = 0;
    EXPECT_EQ(m_dispatch->GetIDsOfNames(ICalc::kIID, &name, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, MissingMembersAndKindsAreNotFound)
{
    EXPECT_EQ(Call(m_dispatch, 99, kCallOrRead).hr, DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Call(m_dispatch, kSubtract, DISPATCH_PROPERTYGET, {VARIANT::FromI4(1), VARIANT::FromI4(2)}).hr,
              DISP_E_MEMBERNOTFOUND);
    // A read-only property.
    EXPECT_EQ(Call(m_dispatch, kCount, DISPATCH_PROPERTYPUT, {VARIANT::FromI4(4)}).hr, DISP_E_MEMBERNOTFOUND);

    DISPPARAMS none{};
    EXPECT_EQ(m_dispatch->Invoke(kCount, ICalc::kIID, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, MethodSeesItsArgumentsInNaturalOrder)
{
    Outcome ok = Call(m_dispatch, kSubtract, kCallOrRead, {VARIANT::FromI4(7), Str(u"5")});
    ASSERT_EQ(ok.hr, S_OK);
    EXPECT_EQ(ok.result.Type(), VT_I4);
    EXPECT_EQ(ok.result.IntVal(), 2);

    // An argument that cannot be converted is named by its index in rgvarg.
    Outcome second = Call(m_dispatch, kSubtract, DISPATCH_METHOD, {VARIANT::FromI4(7), Str(u"five")});
    EXPECT_EQ(second.hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(second.argErr, 0u);
    EXPECT_EQ(second.result.Type(), VT_EMPTY);
    Outcome first = Call(m_dispatch, kSubtract, DISPATCH_METHOD, {Str(u"seven"), VARIANT::FromI4(5)});
    EXPECT_EQ(first.hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(first.argErr, 1u);
}

TEST_F(DispatchTest, PropertyPutTakesItsValueAsTheNamedArgument)
{
    ASSERT_EQ(Call(m_dispatch, kTotal, DISPATCH_PROPERTYPUT, {Str(u"41")}).hr, S_OK);
    Outcome read = Call(m_dispatch, kTotal, kCallOrRead);
    ASSERT_EQ(read.hr, S_OK);
    EXPECT_EQ(read.result.IntVal(), 41);

    // A put without DISPID_PROPERTYPUT has no value.
    VARIANT value = VARIANT::FromI4(5);
    DISPPARAMS positional{&value, nullptr, 1, 0};
    EXPECT_EQ(m_dispatch->Invoke(kTotal, IID_NULL, 0, DISPATCH_PROPERTYPUT, &positional, nullptr, nullptr, nullptr),
              DISP_E_PARAMNOTOPTIONAL);
    // Any other named argument is unknown, and so is DISPID_PROPERTYPUT outside a put.
    VARIANT args[] = {VARIANT::FromI4(1), VARIANT::FromI4(9)};
    DISPID named[] = {DISPID_PROPERTYPUT};
    DISPPARAMS namedOnMethod{args, named, 2, 1};
    UINT argErr = 999;
    EXPECT_EQ(m_dispatch->Invoke(kSubtract, IID_NULL, 0, DISPATCH_METHOD, &namedOnMethod, nullptr, nullptr, &argErr),
              DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(argErr, 0u);
    EXPECT_EQ(Call(m_dispatch, kTotal, DISPATCH_PROPERTYGET).result.IntVal(), 41);
}

TEST_F(DispatchTest, ArgumentCountsAndOptionalArguments)
{
    struct Case {
        const char* what;
        DISPID member;
        std::vector<VARIANT> args;
        HRESULT expected;
        const char* result;
        UINT argErr;
    } cases[] = {
        {"too few", kSubtract, {VARIANT::FromI4(1)}, DISP_E_BADPARAMCOUNT, "", 999},
        {"too many", kSubtract, {VARIANT::FromI4(1), VARIANT::FromI4(2), VARIANT::FromI4(3)}, DISP_E_BADPARAMCOUNT,
         "", 999},
        {"required passed as missing", kSubtract, {plat::MissingArgument(), VARIANT::FromI4(2)},
         DISP_E_PARAMNOTOPTIONAL, "", 1},
        {"none where one is required", kGreet, {}, DISP_E_BADPARAMCOUNT, "", 999},
        {"optional left out", kGreet, {Str(u"Ann")}, S_OK, "Hello, Ann", 999},
        {"optional passed as missing", kGreet, {Str(u"Ann"), plat::MissingArgument()}, S_OK, "Hello, Ann", 999},
        {"optional given", kGreet, {Str(u"Ann"), Str(u"Hi")}, S_OK, "Hi, Ann", 999},
        {"beyond the optional", kGreet, {Str(u"Ann"), Str(u"Hi"), Str(u"!")}, DISP_E_BADPARAMCOUNT, "", 999},
    };
    for (Case& c : cases) {
        Outcome out = Call(m_dispatch, c.member, DISPATCH_METHOD, std::move(c.args));
        EXPECT_EQ(out.hr, c.expected) << c.what;
        EXPECT_EQ(Utf8(out.result), c.result) << c.what;
        EXPECT_EQ(out.argErr, c.argErr) << c.what;
    }
}

TEST_F(DispatchTest, ByReferenceArgumentIsWrittenBack)
{
    VARIANT variable = Str(u"6"); // a script variable: its type follows the value
    ASSERT_EQ(Call(m_dispatch, kDouble, DISPATCH_METHOD, {VARIANT::ByRef<VT_VARIANT>(&variable)}).hr, S_OK);
    EXPECT_EQ(variable.Type(), VT_I4);
    EXPECT_EQ(variable.IntVal(), 12);

    std::int16_t typed = 21;
    ASSERT_EQ(Call(m_dispatch, kDouble, DISPATCH_METHOD, {VARIANT::ByRef<VT_I2>(&typed)}).hr, S_OK);
    EXPECT_EQ(typed, 42);
    // A result that does not fit the caller's storage leaves it alone.
    typed = 20000;
    Outcome overflow = Call(m_dispatch, kDouble, DISPATCH_METHOD, {VARIANT::ByRef<VT_I2>(&typed)});
    EXPECT_EQ(overflow.hr, DISP_E_OVERFLOW);
    EXPECT_EQ(overflow.argErr, 0u);
    EXPECT_EQ(typed, 20000);

    // Passed by value, there is nothing to write back to.
    Outcome byValue = Call(m_dispatch, kDouble, DISPATCH_METHOD, {VARIANT::FromI4(3)});
    EXPECT_EQ(byValue.hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(byValue.argErr, 0u);
}

TEST_F(DispatchTest, MemberFailuresComeBackAsExceptions)
{
    Outcome explained = Call(m_dispatch, kFail, DISPATCH_METHOD, {VARIANT::FromBool(true)});
    EXPECT_EQ(explained.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(explained.excep.scode, E_ACCESSDENIED);
    EXPECT_EQ(explained.excep.wCode, 0);
    EXPECT_TRUE(explained.excep.bstrSource.View() == u"Test.Calc");
    EXPECT_TRUE(explained.excep.bstrDescription.View() == u"The calculator broke");
    EXPECT_EQ(explained.argErr, 999u);
    CComPtr<IErrorInfo> left;
    EXPECT_EQ(plat::GetErrorInfo(0, left.Receive()), S_FALSE); // taken into the EXCEPINFO

    // Error information left on the thread from before is not the member's.
    SetThreadErrorInfo(u"Elsewhere", u"stale");
    Outcome plain = Call(m_dispatch, kFail, DISPATCH_METHOD);
    EXPECT_EQ(plain.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(plain.excep.scode, E_ACCESSDENIED);
    EXPECT_TRUE(plain.excep.bstrSource.IsNull());
    EXPECT_TRUE(plain.excep.bstrDescription.View() == u"Access is denied.");

    Outcome thrown = Call(m_dispatch, kThrow, DISPATCH_METHOD);
    EXPECT_EQ(thrown.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(thrown.excep.scode, E_UNEXPECTED);
    EXPECT_TRUE(thrown.excep.bstrDescription.View() == u"Catastrophic failure");

    DISPPARAMS none{};
    EXPECT_EQ(m_dispatch->Invoke(kFail, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_EXCEPTION);
}

} // namespace
