#include <gtest/gtest.h>

#include "platform/base/Text.h"
#include "platform/com/Variant.h"

namespace {

std::string Text(const VARIANT& v, std::uint16_t flags = 0, HRESULT* hrOut = nullptr)
{
    VARIANT out;
    HRESULT hr = plat::VariantChangeType(&out, &v, flags, VT_BSTR);
    if (hrOut) *hrOut = hr;
    if (FAILED(hr)) return "<failed>";
    return plat::Utf16ToUtf8(out.BstrVal().View());
}

TEST(Bstr, NullAndEmptyStayDistinct)
{
    BSTR null;
    BSTR fromNullPointer(static_cast<const char16_t*>(nullptr));
    BSTR empty(u"");
    EXPECT_TRUE(null.IsNull());
    EXPECT_TRUE(fromNullPointer.IsNull());
    EXPECT_FALSE(empty.IsNull());
    EXPECT_EQ(null.Length(), 0u);
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_TRUE(null.View() == empty.View());
    EXPECT_EQ(null.c_str(), nullptr);
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_NE(null, empty);

    // The difference survives copies and variants.
    BSTR copy = null;
    EXPECT_TRUE(copy.IsNull());
    VARIANT v = VARIANT::FromBstr(null);
    VARIANT w = v;
    EXPECT_TRUE(w.BstrVal().IsNull());
    EXPECT_FALSE(VARIANT::FromBstr(empty).BstrVal().IsNull());
    // Both read as the empty text.
    EXPECT_EQ(Text(v), "");
    EXPECT_EQ(plat::SysStringLen(BSTR(u"a\U0001F600")), 3u);
}

TEST(Variant, ToTextTable)
{
    struct Case {
        const char* what;
        VARIANT value;
        std::uint16_t flags;
        const char* expected;
    } cases[] = {
        {"empty", VARIANT(), 0, ""},
        {"true", VARIANT::FromBool(true), 0, "-1"},
        {"false", VARIANT::FromBool(false), 0, "0"},
        {"true, alpha", VARIANT::FromBool(true), VARIANT_ALPHABOOL, "True"},
        {"false, alpha", VARIANT::FromBool(false), VARIANT_ALPHABOOL, "False"},
        {"I4", VARIANT::FromI4(-42), 0, "-42"},
        {"I4 min", VARIANT::FromI4(INT32_MIN), 0, "-2147483648"},
        {"UI4 max", VARIANT::FromUI4(UINT32_MAX), 0, "4294967295"},
        {"I8", VARIANT::FromI8(INT64_MIN), 0, "-9223372036854775808"},
        {"UI8", VARIANT::FromUI8(UINT64_MAX), 0, "18446744073709551615"},
        {"UI1", VARIANT::FromUI1(200), 0, "200"},
        {"R8 half", VARIANT::FromR8(0.5), 0, "0.5"},
        {"R8 third", VARIANT::FromR8(1.0 / 3), 0, "0.333333333333333"},
        {"R8 large", VARIANT::FromR8(1e20), 0, "1E+20"},
        {"R4", VARIANT::FromR4(0.1f), 0, "0.1"},
        {"date and time", VARIANT::FromDate(46023.5), 0, "2026-01-01 12:00:00"},
        {"date only", VARIANT::FromDate(46023.0), 0, "2026-01-01"},
        {"time on day 0", VARIANT::FromDate(0.25), 0, "06:00:00"},
        {"day 0 midnight", VARIANT::FromDate(0.0), 0, "1899-12-30"},
        {"before day 0", VARIANT::FromDate(-1.25), 0, "1899-12-29 06:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(c.value, c.flags), c.expected) << c.what;
}

TEST(Variant, ConversionsThatFail)
{
    struct Case {
        const char* what;
        VARIANT value;
        VARTYPE to;
        HRESULT expected;
    } cases[] = {
        {"null to text", VARIANT::Null(), VT_BSTR, DISP_E_TYPEMISMATCH},
        {"null to number", VARIANT::Null(), VT_I4, DISP_E_TYPEMISMATCH},
        {"error to text", VARIANT::FromError(E_FAIL), VT_BSTR, DISP_E_TYPEMISMATCH},
        {"unknown to text", VARIANT::FromUnknown(nullptr), VT_BSTR, DISP_E_TYPEMISMATCH},
        {"text not a number", VARIANT::FromBstr(u"12a"), VT_I4, DISP_E_TYPEMISMATCH},
        {"empty text to number", VARIANT::FromBstr(u""), VT_I4, DISP_E_TYPEMISMATCH},
        {"null text to number", VARIANT::FromBstr(BSTR()), VT_I4, DISP_E_TYPEMISMATCH},
        {"text too big for I4", VARIANT::FromBstr(u"2147483648"), VT_I4, DISP_E_OVERFLOW},
        {"text beyond 64 bits", VARIANT::FromBstr(u"99999999999999999999"), VT_UI8, DISP_E_OVERFLOW},
        {"negative to unsigned", VARIANT::FromI4(-1), VT_UI4, DISP_E_OVERFLOW},
        {"true to unsigned", VARIANT::FromBool(true), VT_UI1, DISP_E_OVERFLOW},
        {"UI4 to I2", VARIANT::FromUI4(40000), VT_I2, DISP_E_OVERFLOW},
        {"real too big for I4", VARIANT::FromR8(3e9), VT_I4, DISP_E_OVERFLOW},
        {"bad date text", VARIANT::FromBstr(u"2026-02-30"), VT_DATE, DISP_E_TYPEMISMATCH},
        {"date out of range", VARIANT::FromDate(-700000.0), VT_BSTR, DISP_E_OVERFLOW},
    };
    for (const Case& c : cases) {
        VARIANT out = VARIANT::FromI4(7);
        EXPECT_EQ(plat::VariantChangeType(&out, &c.value, 0, c.to), c.expected) << c.what;
        // A failed conversion leaves the destination as it was.
        EXPECT_EQ(out.Type(), VT_I4) << c.what;
        EXPECT_EQ(out.IntVal(), 7) << c.what;
    }
}

TEST(Variant, ConversionsBetweenNumbersBooleansTextAndDates)
{
    VARIANT out;
    VARIANT in = VARIANT::FromBstr(u"  -17 ");
    ASSERT_EQ(plat::VariantChangeType(&out, &in, 0, VT_I4), S_OK);
    EXPECT_EQ(out.Type(), VT_I4);
    EXPECT_EQ(out.IntVal(), -17);

    // Reals to integers round half to even.
    const std::pair<double, std::int64_t> rounding[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {2.4999, 2}, {-0.4, 0}};
    for (auto [real, expected] : rounding) {
        in = VARIANT::FromR8(real);
        ASSERT_EQ(plat::VariantChangeType(&out, &in, 0, VT_I4), S_OK) << real;
        EXPECT_EQ(out.IntVal(), expected) << real;
    }

    in = VARIANT::FromBstr(u"false");
    ASSERT_EQ(plat::VariantChangeType(&out, &in, 0, VT_BOOL), S_OK);
    EXPECT_FALSE(out.BoolVal());
    in = VARIANT::FromBstr(u"2");
    ASSERT_EQ(plat::VariantChangeType(&out, &in, 0, VT_BOOL), S_OK);
    EXPECT_TRUE(out.BoolVal());
    in = VARIANT::FromBool(true);
    ASSERT_EQ(plat::VariantChangeType(&out, &in, 0, VT_I2), S_OK);
    EXPECT_EQ(out.IntVal(), -1);

    // Texts written by the date conversion read back to the same date.
    for (double date : {46023.5, 46023.0, 1.75, -1.25, 2958465.0}) {
        VARIANT d = VARIANT::FromDate(date), t, back;
        ASSERT_EQ(plat::VariantChangeType(&t, &d, 0, VT_BSTR), S_OK) << date;
        ASSERT_EQ(plat::VariantChangeType(&back, &t, 0, VT_DATE), S_OK) << date;
        EXPECT_NEAR(back.RealVal(), date, 1e-9) << date;
    }

    // In place, and to empty.
    VARIANT same = VARIANT::FromUI2(65535);
    ASSERT_EQ(plat::VariantChangeType(&same, &same, 0, VT_BSTR), S_OK);
    EXPECT_TRUE(same.BstrVal().View() == u"65535");
    ASSERT_EQ(plat::VariantChangeType(&same, &same, 0, VT_EMPTY), S_OK);
    EXPECT_EQ(same.Type(), VT_EMPTY);
}

TEST(Variant, ByReferenceReadsAndWritesTheStorageItPointsAt)
{
    std::int32_t count = 5;
    VARIANT variable = VARIANT::FromBstr(u"old");
    const VARIANT countRef = VARIANT::ByRef<VT_I4>(&count);
    const VARIANT variableRef = VARIANT::ByRef<VT_VARIANT>(&variable);
    EXPECT_EQ(countRef.Type(), VT_BYREF | VT_I4);
    EXPECT_EQ(countRef.RefVal<VT_I4>(), &count);
    EXPECT_EQ(countRef.RefVal<VT_UI4>(), nullptr);
    EXPECT_EQ(countRef.IntVal(), 0); // a reference holds no value of its own

    VARIANT read;
    ASSERT_EQ(plat::VariantCopyInd(&read, &countRef), S_OK);
    EXPECT_EQ(read.Type(), VT_I4);
    EXPECT_EQ(read.IntVal(), 5);
    ASSERT_EQ(plat::VariantCopyInd(&read, &variableRef), S_OK);
    EXPECT_TRUE(read.BstrVal().View() == u"old");
    EXPECT_EQ(Text(countRef), "5"); // conversions read through

    // Writes are converted to the referred type; copies of a reference share it.
    const VARIANT copy = countRef;
    const VARIANT twelve = VARIANT::FromBstr(u"12"), word = VARIANT::FromBstr(u"twelve");
    const VARIANT big = VARIANT::FromI8(std::int64_t{1} << 40);
    ASSERT_EQ(plat::VariantCopyToInd(&copy, &twelve), S_OK);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(plat::VariantCopyToInd(&countRef, &word), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(plat::VariantCopyToInd(&countRef, &big), DISP_E_OVERFLOW);
    EXPECT_EQ(count, 12);

    // A VARIANT referred to takes the value with its type, never a reference.
    ASSERT_EQ(plat::VariantCopyToInd(&variableRef, &countRef), S_OK);
    EXPECT_EQ(variable.Type(), VT_I4);
    EXPECT_EQ(variable.IntVal(), 12);

    BSTR text(u"a");
    VARIANT_BOOL flag = VARIANT_FALSE;
    const VARIANT textRef = VARIANT::ByRef<VT_BSTR>(&text), flagRef = VARIANT::ByRef<VT_BOOL>(&flag);
    const VARIANT yes = VARIANT::FromBool(true), fortyTwo = VARIANT::FromI4(42);
    ASSERT_EQ(plat::VariantCopyToInd(&textRef, &fortyTwo), S_OK);
    EXPECT_TRUE(text.View() == u"42");
    ASSERT_EQ(plat::VariantCopyToInd(&flagRef, &yes), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);

    EXPECT_EQ(plat::VariantCopyToInd(&twelve, &fortyTwo), E_INVALIDARG); // no reference
}

TEST(Variant, AReferredVariantIsFollowedOnceAndNoFurther)
{
    std::int16_t small = 3;
    VARIANT inner = VARIANT::ByRef<VT_I2>(&small);
    const VARIANT outer = VARIANT::ByRef<VT_VARIANT>(&inner);
    VARIANT read;
    ASSERT_EQ(plat::VariantCopyInd(&read, &outer), S_OK);
    EXPECT_EQ(read.Type(), VT_I2);
    EXPECT_EQ(read.IntVal(), 3);
    const VARIANT nine = VARIANT::FromI4(9), tooBig = VARIANT::FromI4(70000);
    ASSERT_EQ(plat::VariantCopyToInd(&outer, &nine), S_OK);
    EXPECT_EQ(small, 9);
    EXPECT_EQ(inner.Type(), VT_BYREF | VT_I2);
    EXPECT_EQ(plat::VariantCopyToInd(&outer, &tooBig), DISP_E_OVERFLOW);
    EXPECT_EQ(small, 9);

    // A chain of references to VARIANTs is refused, and so is a reference to nothing.
    VARIANT middle = outer;
    const VARIANT chain = VARIANT::ByRef<VT_VARIANT>(&middle);
    const VARIANT nothing = VARIANT::ByRef<VT_I4>(nullptr);
    read = VARIANT::FromI4(1);
    EXPECT_EQ(plat::VariantCopyInd(&read, &chain), E_INVALIDARG);
    EXPECT_EQ(plat::VariantCopyToInd(&chain, &nine), E_INVALIDARG);
    EXPECT_TRUE(FAILED(plat::VariantChangeType(&read, &chain, 0, VT_I4)));
    EXPECT_EQ(plat::VariantCopyInd(&read, &nothing), E_POINTER);
    EXPECT_EQ(plat::VariantCopyToInd(&nothing, &nine), E_POINTER);
    EXPECT_EQ(read.IntVal(), 1);
    EXPECT_EQ(small, 9);
}

TEST(SafeArray, BoundsElementTypesAndDeepCopies)
{
    EXPECT_EQ(plat::SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
    auto array = plat::SafeArrayCreateVector(VT_I4, 1, 3);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->LBound(), 1);
    EXPECT_EQ(array->UBound(), 3);

    VARIANT element;
    ASSERT_EQ(array->GetElement(2, &element), S_OK);
    EXPECT_EQ(element.Type(), VT_I4);
    EXPECT_EQ(element.IntVal(), 0);
    EXPECT_EQ(array->GetElement(0, &element), DISP_E_BADINDEX);
    EXPECT_EQ(array->GetElement(4, &element), DISP_E_BADINDEX);
    EXPECT_EQ(array->PutElement(4, VARIANT::FromI4(1)), DISP_E_BADINDEX);

    // Values are converted to the element type; a failed conversion changes nothing.
    ASSERT_EQ(array->PutElement(1, VARIANT::FromBstr(u"12")), S_OK);
    EXPECT_EQ(array->PutElement(2, VARIANT::FromBstr(u"x")), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(array->GetElement(1, &element), S_OK);
    EXPECT_EQ(element.IntVal(), 12);

    VARIANT v = VARIANT::FromArray(*array);
    EXPECT_EQ(v.Type(), VT_ARRAY | VT_I4);
    VARIANT copy = v;
    array->PutElement(1, VARIANT::FromI4(99));
    const_cast<SAFEARRAY*>(copy.ArrayVal())->PutElement(1, VARIANT::FromI4(5));
    ASSERT_EQ(v.ArrayVal()->GetElement(1, &element), S_OK);
    EXPECT_EQ(element.IntVal(), 12);

    auto any = plat::SafeArrayCreateVector(VT_VARIANT, 0, 2);
    ASSERT_EQ(any->PutElement(0, VARIANT::FromBstr(u"a")), S_OK);
    ASSERT_EQ(any->PutElement(1, VARIANT::FromBool(true)), S_OK);
    ASSERT_EQ(any->GetElement(1, &element), S_OK);
    EXPECT_EQ(element.Type(), VT_BOOL);
    VARIANT arrayVariant = VARIANT::FromArray(*any), text;
    EXPECT_EQ(plat::VariantChangeType(&text, &arrayVariant, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}

} // namespace
