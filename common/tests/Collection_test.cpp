#include <gtest/gtest.h>

#include "common/Collection.h"
#include "common/ErrorDispatcher.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace {

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

struct IDoc : IUnknown {
    static constexpr IID kIID = MakeGuid("33333333-0000-0000-0000-000000000001");
    using Base = IUnknown;
    virtual int Number() = 0;
};
struct IDocs : IUnknown {
    static constexpr IID kIID = MakeGuid("33333333-0000-0000-0000-000000000002");
    using Base = IUnknown;
    virtual HRESULT Item(ULONG index, IDoc** item) = 0;
    virtual HRESULT Count(ULONG* count) = 0;
};

class CDoc final : public CUnknownImpl<IDoc> {
public:
    CDoc(int n, int* alive) : m_n(n), m_alive(alive) { ++*m_alive; }
    ~CDoc() override { --*m_alive; }
    int Number() override { return m_n; }

private:
    int m_n;
    int* m_alive;
};

class CDocs final : public CCollection<IDocs, IDoc> {};

TEST(Collection, ItemCountAndReferences)
{
    int alive = 0;
    CComPtr<CDocs> docs = MakeComObject<CDocs>();
    {
        CComPtr<IDoc> first = MakeComObject<CDoc>(10, &alive);
        ASSERT_EQ(docs->Add(first.Get()), S_OK);
        ASSERT_EQ(docs->Add(MakeComObject<CDoc>(20, &alive).Get()), S_OK);
        EXPECT_EQ(first->AddRef(), 3u); // ours, the collection's, this call
        first->Release();
    }
    EXPECT_EQ(docs->Add(nullptr), E_POINTER);
    EXPECT_EQ(alive, 2);

    ULONG count = 0;
    ASSERT_EQ(docs->Count(&count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(docs->Count(nullptr), E_POINTER);

    struct Case {
        ULONG index;
        HRESULT expected;
        int number;
    } cases[] = {{0, S_OK, 10}, {1, S_OK, 20}, {2, E_INVALIDARG, 0}, {0xFFFFFFFFu, E_INVALIDARG, 0}};
    for (const Case& c : cases) {
        CComPtr<IDoc> item;
        EXPECT_EQ(docs->Item(c.index, item.Receive()), c.expected) << c.index;
        if (c.expected == S_OK) {
            EXPECT_EQ(item->Number(), c.number);
            EXPECT_EQ(item->AddRef(), 3u); // the collection's, ours, this call
            item->Release();
        } else {
            EXPECT_FALSE(item);
        }
    }
    EXPECT_EQ(docs->Item(0, nullptr), E_POINTER);

    CComPtr<IDocs> asInterface;
    ASSERT_EQ(docs.QueryInterface(asInterface), S_OK);
    docs.Reset();
    EXPECT_EQ(alive, 2);
    asInterface.Reset(); // releasing the collection releases every item
    EXPECT_EQ(alive, 0);
}

TEST(Collection, AddingOutdatesLiveEnumerators)
{
    int alive = 0;
    CComPtr<CDocs> docs = MakeComObject<CDocs>();
    docs->Add(MakeComObject<CDoc>(1, &alive).Get());
    auto e = docs->CreateEnumerator();
    CComPtr<IDoc> item;
    ASSERT_EQ(e->Next(item.Receive()), S_OK);
    EXPECT_EQ(item->Number(), 1);
    EXPECT_EQ(e->Next(item.Receive()), S_FALSE);

    docs->Add(MakeComObject<CDoc>(2, &alive).Get());
    EXPECT_TRUE(e->IsOutdated());
    EXPECT_EQ(e->Next(item.Receive()), E_CHANGED_STATE);
    e->Reset();
    EXPECT_EQ(e->Next(item.Receive()), S_OK);

    // An enumerator keeps its collection alive and is forgotten when it goes.
    docs.Reset();
    EXPECT_EQ(alive, 2);
    e.reset();
    item.Reset();
    EXPECT_EQ(alive, 0);
}

TEST(ErrorDispatcher, SetsErrorInformationForTheInterfaceAndKeepsTheResult)
{
    using Dispatcher = CErrorDispatcher<IDocs::kIID>;
    auto take = [] {
        CComPtr<IErrorInfo> info;
        plat::GetErrorInfo(0, info.Receive());
        return info;
    };

    EXPECT_EQ(Dispatcher::DispatchError(E_POINTER, u"Null out pointer.", 0), E_POINTER);
    CComPtr<IErrorInfo> info = take();
    ASSERT_TRUE(info);
    GUID guid;
    BSTR text;
    DWORD context = 1;
    info->GetGUID(&guid);
    info->GetDescription(&text);
    info->GetHelpContext(&context);
    EXPECT_EQ(guid, IDocs::kIID);
    EXPECT_EQ(U8(text.View()), "Null out pointer.");
    EXPECT_EQ(context, 0u);

    // A Win32 failure without a text gets the system's message for its code.
    EXPECT_EQ(Dispatcher::DispatchError(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), nullptr, 5),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    info = take();
    ASSERT_TRUE(info);
    info->GetDescription(&text);
    info->GetHelpContext(&context);
    EXPECT_EQ(U8(text.View()), U8(plat::SystemMessageText(ERROR_ACCESS_DENIED)));
    EXPECT_FALSE(text.View().empty());
    EXPECT_EQ(context, 5u);

    // A code the system has no message for: still the caller's HRESULT.
    const HRESULT unknown = HRESULT_FROM_WIN32(0x3A3A);
    EXPECT_EQ(Dispatcher::DispatchError(unknown), unknown);
    info = take();
    ASSERT_TRUE(info);
    info->GetGUID(&guid);
    EXPECT_EQ(guid, IDocs::kIID);

    // Success passes through and leaves the thread's error information alone.
    Dispatcher::DispatchError(E_FAIL, u"earlier");
    EXPECT_EQ(Dispatcher::DispatchError(S_FALSE, u"ignored"), S_FALSE);
    info = take();
    ASSERT_TRUE(info);
    info->GetDescription(&text);
    EXPECT_EQ(U8(text.View()), "earlier");
}

} // namespace
