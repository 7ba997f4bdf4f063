#include <gtest/gtest.h>

#include "platform/com/RunningObjectTable.h"

namespace {

constexpr CLSID kPublishedA = MakeGuid("22222222-0000-0000-0000-00000000000A");
constexpr CLSID kPublishedB = MakeGuid("22222222-0000-0000-0000-00000000000B");

struct IPublished : IUnknown {
    static constexpr IID kIID = MakeGuid("22222222-0000-0000-0000-000000000001");
    using Base = IUnknown;
};

class CPublished final : public CUnknownImpl<IPublished> {
public:
    explicit CPublished(bool* destroyed) : m_destroyed(destroyed) {}
    ~CPublished() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

// The references a table holds: one taken and given back shows the count.
ULONG ReferencesHeld(IUnknown* object)
{
    object->AddRef();
    return object->Release();
}

TEST(RunningObjectTable, PublishFindAndRevokeStrongAndWeak)
{
    struct Case {
        const char* what;
        DWORD flags;
        ULONG heldByTable;
    } cases[] = {
        {"strong", ACTIVEOBJECT_STRONG, 1},
        {"weak", ACTIVEOBJECT_WEAK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool destroyed = false;
        CComPtr<IPublished> thing = MakeComObject<CPublished>(&destroyed);
        const ULONG before = ReferencesHeld(thing.Get());
        DWORD cookie = 0;
        ASSERT_EQ(plat::RegisterActiveObject(thing.Get(), kPublishedA, c.flags, &cookie), S_OK);
        EXPECT_NE(cookie, 0u);
        EXPECT_EQ(ReferencesHeld(thing.Get()), before + c.heldByTable);

        IUnknown* found = nullptr;
        ASSERT_EQ(plat::GetActiveObject(kPublishedA, nullptr, &found), S_OK);
        EXPECT_EQ(found, static_cast<IUnknown*>(thing.Get()));
        found->Release();
        EXPECT_EQ(plat::GetActiveObject(kPublishedB, nullptr, &found), MK_E_UNAVAILABLE);
        EXPECT_EQ(found, nullptr);

        ASSERT_EQ(plat::RevokeActiveObject(cookie, nullptr), S_OK);
        EXPECT_EQ(ReferencesHeld(thing.Get()), before);
        EXPECT_EQ(plat::GetActiveObject(kPublishedA, nullptr, &found), MK_E_UNAVAILABLE);
        // The cookie is spent.
        EXPECT_EQ(plat::RevokeActiveObject(cookie, nullptr), E_INVALIDARG);
        thing.Reset();
        EXPECT_TRUE(destroyed);
    }
}

TEST(RunningObjectTable, BadArgumentsAndUnknownCookies)
{
    bool destroyed = false;
    CComPtr<IPublished> thing = MakeComObject<CPublished>(&destroyed);
    DWORD cookie = 77;
    EXPECT_EQ(plat::RegisterActiveObject(nullptr, kPublishedA, ACTIVEOBJECT_WEAK, &cookie), E_INVALIDARG);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(plat::RegisterActiveObject(thing.Get(), kPublishedA, 0x2, &cookie), E_INVALIDARG);
    EXPECT_EQ(plat::RegisterActiveObject(thing.Get(), kPublishedA, ACTIVEOBJECT_WEAK, nullptr), E_POINTER);
    EXPECT_EQ(plat::GetActiveObject(kPublishedA, nullptr, nullptr), E_POINTER);
    for (DWORD unknown : {0u, 12345u, 0xFFFFFFFFu}) EXPECT_EQ(plat::RevokeActiveObject(unknown, nullptr), E_INVALIDARG);
    IUnknown* found = nullptr;
    EXPECT_EQ(plat::GetActiveObject(kPublishedA, nullptr, &found), MK_E_UNAVAILABLE);
}

TEST(RunningObjectTable, SecondEntryOfAClassWaitsBehindTheFirst)
{
    bool firstGone = false, secondGone = false;
    CComPtr<IPublished> first = MakeComObject<CPublished>(&firstGone);
    CComPtr<IPublished> second = MakeComObject<CPublished>(&secondGone);
    DWORD firstCookie = 0, secondCookie = 0;
    ASSERT_EQ(plat::RegisterActiveObject(first.Get(), kPublishedA, ACTIVEOBJECT_WEAK, &firstCookie), S_OK);
    ASSERT_EQ(plat::RegisterActiveObject(second.Get(), kPublishedA, ACTIVEOBJECT_WEAK, &secondCookie),
              MK_S_MONIKERALREADYREGISTERED);
    EXPECT_NE(firstCookie, secondCookie);
    CComPtr<IUnknown> found;
    ASSERT_EQ(plat::GetActiveObject(kPublishedA, nullptr, found.Receive()), S_OK);
    EXPECT_EQ(found.Get(), static_cast<IUnknown*>(first.Get()));
    found.Reset();
    ASSERT_EQ(plat::RevokeActiveObject(firstCookie), S_OK);
    ASSERT_EQ(plat::GetActiveObject(kPublishedA, nullptr, found.Receive()), S_OK);
    EXPECT_EQ(found.Get(), static_cast<IUnknown*>(second.Get()));
    found.Reset();
    ASSERT_EQ(plat::RevokeActiveObject(secondCookie), S_OK);
}

} // namespace
