#include <gtest/gtest.h>

#include "ScriptTestSupport.h"
#include "platform/scripting/DispatchBinding.h"

namespace {

using scripttest::CFakeStore;
using scripttest::ScriptTest;

std::vector<std::u16string> Texts(const std::vector<std::pair<std::string, std::u16string>>& calls)
{
    std::vector<std::u16string> texts;
    for (const auto& call : calls) texts.push_back(call.second);
    return texts;
}

TEST_F(ScriptTest, ScriptCallsHostMembersByNameWithOptionalArgumentsPropertiesAndObjects)
{
    ASSERT_EQ(Run(u"Store.LogMessage(2, Store.GetNew('report', '/docs'));\n"
                  u"Store.LogMessage(2, Store.getnew('report', '/docs', '.txt'));\n"
                  u"Store.LogMessage(2, Store.NAME);\n"
                  u"Store.name = 'second';\n"
                  u"Store.LogMessage(2, Store.Name);\n"
                  u"Store.LogMessage(2, typeof Store.Count + ' ' + Store.Count);\n"
                  u"Store.LogMessage(2, String(Store.Item(0) === null));\n"
                  u"var child = Store.Item(1);\n"
                  u"Store.LogMessage(2, child.Name + ' ' + (child === Store.Item(1)) + ' ' + (child === Store));\n"),
              S_OK)
        << plat::Utf16ToUtf8(m_site->Errors().empty() ? u"" : m_site->Errors().back().description);
    EXPECT_EQ(Texts(StoreCalls()), (std::vector<std::u16string>{u"/docs/report<missing>", u"/docs/report.txt",
                                                                 u"first", u"second", u"number 2", u"true",
                                                                 u"first true false"}));
    EXPECT_EQ(StoreCalls().front().first, "2");
}

TEST_F(ScriptTest, AFailingHostCallIsReportedWithItsDescriptionAtTheCallingLine)
{
    struct Case {
        const char16_t* text;
        HRESULT scode;
        const char16_t* source;
        std::u16string description;
        ULONG line;
    } cases[] = {
        {u"var a = 1;\n\nStore.Fail(true);", E_ACCESSDENIED, u"Zantorix.DocumentStore", u"The store is closed", 3},
        {u"Store.Fail();", E_ACCESSDENIED, u"JScript runtime error", plat::SystemMessageText(0x80070005u), 1},
        {u"\nvar x = Store.Item(7);", E_INVALIDARG, u"JScript runtime error", plat::SystemMessageText(0x80070057u), 2},
        {u"Store.Missing();", DISP_E_UNKNOWNNAME, u"JScript runtime error", u"Unknown name.", 1},
        {u"Store.GetNew();", DISP_E_BADPARAMCOUNT, u"JScript runtime error", u"Invalid number of parameters.", 1},
        {u"Store.Echo(function () {});", DISP_E_TYPEMISMATCH, u"JScript runtime error", u"Type mismatch.", 1},
        {u"Store.Count = 3;", DISP_E_MEMBERNOTFOUND, u"JScript runtime error", u"Member not found.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.text));
        StartEngine();
        const std::size_t before = m_site->Errors().size();
        EXPECT_EQ(Run(c.text), SCRIPT_E_REPORTED);
        ASSERT_EQ(m_site->Errors().size(), before + 1);
        const scripttest::RecordedError& error = m_site->Errors().back();
        EXPECT_EQ(error.scode, c.scode);
        EXPECT_EQ(error.source, c.source);
        EXPECT_EQ(error.description, c.description);
        EXPECT_EQ(error.line, c.line);
    }
}

TEST_F(ScriptTest, AScriptCatchesAHostFailureWithItsNumberAndDescription)
{
    ASSERT_EQ(Run(u"try { Store.Fail(1); } catch (e) {\n"
                  u"  Store.LogMessage(0, e.description + '|' + e.message + '|' + (e.number >>> 0).toString(16));\n"
                  u"}"),
              S_OK);
    EXPECT_EQ(Texts(StoreCalls()), std::vector<std::u16string>{u"The store is closed|The store is closed|80070005"});
}

TEST_F(ScriptTest, ValuesCrossTheBindingAsTheirVariantTypesAndComeBackUnchanged)
{
    struct Case {
        const char16_t* value;
        VARTYPE vt;
    } cases[] = {
        {u"42", VT_I4},
        {u"-7", VT_I4},
        {u"2.5", VT_R8},
        {u"3000000000", VT_R8},
        {u"'text'", VT_BSTR},
        {u"'\\uD83D\\uDE00 and a lone \\uD800'", VT_BSTR},
        {u"true", VT_BOOL},
        {u"null", VT_NULL},
        {u"undefined", VT_EMPTY},
        {u"Store", VT_DISPATCH},
    };
    std::u16string script;
    std::vector<VARTYPE> expected;
    for (const Case& c : cases) {
        script += u"var v = " + std::u16string(c.value) + u";\n"
                  u"if (Store.Echo(v) !== v) throw 'changed: ' + v;\n";
        expected.push_back(c.vt);
    }
    script += u"var d = new Date(86400000);\n"
              u"if (Store.Echo(d).getTime() !== d.getTime()) throw 'date changed';\n";
    expected.push_back(VT_DATE);
    EXPECT_EQ(Run(script), S_OK) << plat::Utf16ToUtf8(
        m_site->Errors().empty() ? u"" : m_site->Errors().back().description);
    EXPECT_EQ(m_store->EchoedTypes(), expected);
}

TEST_F(ScriptTest, ActiveXObjectMakesARegisteredClassByItsProgID)
{
    constexpr CLSID kFakeClass = MakeGuid("5C0A1E00-0000-4000-8000-000000000002");
    DWORD cookie = 0;
    ASSERT_EQ(plat::CoRegisterClass(kFakeClass, u"Kestrova.FakeStore", MakeComObject<plat::CClassFactory<CFakeStore>>().Get(),
                                    &cookie),
              S_OK);
    EXPECT_EQ(Run(u"var made = new ActiveXObject('kestrova.fakestore');\n"
                  u"Store.LogMessage(0, made.Name + ' ' + (made === Store));\n"
                  u"new ActiveXObject('No.Such.Class');"),
              SCRIPT_E_REPORTED);
    EXPECT_EQ(Texts(StoreCalls()), std::vector<std::u16string>{u"first false"});
    EXPECT_EQ(OnlyError().scode, CO_E_CLASSSTRING);
    EXPECT_EQ(OnlyError().line, 3u);
    EXPECT_EQ(plat::CoRevokeClass(cookie), S_OK);
}

TEST_F(ScriptTest, AlertIsNotSupportedAndDuktapesOwnGlobalIsAbsent)
{
    EXPECT_EQ(Run(u"Store.LogMessage(0, typeof Duktape);\nalert('hello');"), SCRIPT_E_REPORTED);
    EXPECT_EQ(Texts(StoreCalls()), std::vector<std::u16string>{u"undefined"});
    EXPECT_EQ(OnlyError().description, u"not supported");
    EXPECT_EQ(OnlyError().line, 2u);
}

// ---- the binding called directly, as either engine calls it -----------------------

TEST(DispatchBinding, ArgumentsByReferenceAndLeftOutInTheMiddleReachTheObject)
{
    CComPtr<CFakeStore> store = MakeComObject<CFakeStore>();
    VARIANT result;
    plat::HostError error;

    VARIANT variable = VARIANT::FromBstr(u"draft");
    BSTR text(u"memo");
    ASSERT_EQ(plat::InvokeMember(store.Get(), u"stamp", plat::MemberAccess::Call,
                                 {VARIANT::ByRef<VT_VARIANT>(&variable)}, nullptr, error),
              S_OK);
    ASSERT_EQ(plat::InvokeMember(store.Get(), u"Stamp", plat::MemberAccess::Call, {VARIANT::ByRef<VT_BSTR>(&text)},
                                 nullptr, error),
              S_OK);
    EXPECT_EQ(variable.BstrVal().Str(), u"stamped draft");
    EXPECT_EQ(text.Str(), u"stamped memo");

    BSTR message(u"by reference");
    ASSERT_EQ(plat::InvokeMember(store.Get(), u"LogMessage", plat::MemberAccess::Call,
                                 {VARIANT::FromI4(1), VARIANT::ByRef<VT_BSTR>(&message)}, nullptr, error),
              S_OK);
    ASSERT_EQ(plat::InvokeMember(store.Get(), u"GetNew", plat::MemberAccess::Call,
                                 {VARIANT::FromBstr(u"a"), plat::MissingArgument(), VARIANT::FromBstr(u".x")}, &result,
                                 error),
              DISP_E_PARAMNOTOPTIONAL);
    ASSERT_EQ(plat::InvokeMember(store.Get(), u"GetNew", plat::MemberAccess::Call,
                                 {VARIANT::FromBstr(u"a"), VARIANT::FromBstr(u"/p"), plat::MissingArgument()}, &result,
                                 error),
              S_OK);
    EXPECT_EQ(result.BstrVal().Str(), u"/p/a<missing>");
    ASSERT_EQ(store->Calls().size(), 1u);
    EXPECT_EQ(store->Calls()[0].second, u"by reference");
}

// An IDispatch written by hand: Invoke answers a set result and HRESULT, may set
// error information, and ISupportErrorInfo says whether that information counts.
struct IRawObject : IDispatch {
    static constexpr IID kIID = MakeGuid("5C0A1E00-0000-4000-8000-000000000003");
    using Base = IDispatch;
};

class CRawObject final : public CUnknownImpl<IRawObject, ISupportErrorInfo> {
public:
    HRESULT answer = S_OK;
    VARIANT value;
    bool setsErrorInfo = false;
    bool supportsErrorInfo = false;

    HRESULT GetIDsOfNames(REFIID, const char16_t* const*, UINT, LCID, DISPID* ids) override
    {
        ids[0] = 1;
        return S_OK;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        if (setsErrorInfo) scripttest::SetThreadErrorInfo(u"Raw.Object", u"Raw failure");
        if (result) *result = value;
        return answer;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override
    {
        return supportsErrorInfo && iid == IID_IDispatch ? S_OK : S_FALSE;
    }
};

TEST(DispatchBinding, SuccessCodesAndFailuresAreTakenAsTheObjectMeansThem)
{
    CComPtr<CRawObject> object = MakeComObject<CRawObject>();
    CComPtr<CRawObject> inner = MakeComObject<CRawObject>();
    VARIANT result;
    plat::HostError error;

    // S_FALSE is success; an interface comes back as IDispatch, a reference as its value.
    object->answer = S_FALSE;
    object->value = VARIANT::FromUnknown(CComPtr<IUnknown>(static_cast<IRawObject*>(inner.Get())));
    ASSERT_EQ(plat::InvokeMember(object.Get(), u"Any", plat::MemberAccess::Get, {}, &result, error), S_OK);
    EXPECT_EQ(result.Type(), VT_DISPATCH);
    EXPECT_NE(result.UnknownVal(), nullptr);
    object->value = VARIANT::FromUnknown(nullptr);
    ASSERT_EQ(plat::InvokeMember(object.Get(), u"Any", plat::MemberAccess::Get, {}, &result, error), S_OK);
    EXPECT_EQ(result.Type(), VT_DISPATCH);
    EXPECT_EQ(result.UnknownVal(), nullptr);
    std::int32_t count = 5;
    object->value = VARIANT::ByRef<VT_I4>(&count);
    ASSERT_EQ(plat::InvokeMember(object.Get(), u"Any", plat::MemberAccess::Get, {}, &result, error), S_OK);
    EXPECT_EQ(result.Type(), VT_I4);
    EXPECT_EQ(result.IntVal(), 5);

    struct Case {
        bool sets, supports;
        const char16_t* source;
        std::u16string description;
    } cases[] = {
        {true, true, u"Raw.Object", u"Raw failure"},
        {true, false, u"", plat::SystemMessageText(0x80070005u)},
        {false, true, u"", plat::SystemMessageText(0x80070005u)},
    };
    object->answer = E_ACCESSDENIED;
    for (const Case& c : cases) {
        object->setsErrorInfo = c.sets;
        object->supportsErrorInfo = c.supports;
        EXPECT_EQ(plat::InvokeMember(object.Get(), u"Any", plat::MemberAccess::Call, {}, &result, error),
                  E_ACCESSDENIED);
        EXPECT_EQ(error.hr, E_ACCESSDENIED);
        EXPECT_EQ(error.source, c.source);
        EXPECT_EQ(error.description, c.description);
    }
}

} // namespace
