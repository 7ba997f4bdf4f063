#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/Unknown.h"

namespace {

struct IAnimal : IUnknown {
    static constexpr IID kIID = MakeGuid("11111111-0000-0000-0000-000000000001");
    using Base = IUnknown;
    virtual int Legs() = 0;
};
struct IDog : IAnimal {
    static constexpr IID kIID = MakeGuid("11111111-0000-0000-0000-000000000002");
    using Base = IAnimal;
    virtual const char* Bark() = 0;
};
struct IPet : IUnknown {
    static constexpr IID kIID = MakeGuid("11111111-0000-0000-0000-000000000003");
    using Base = IUnknown;
    virtual const char* Name() = 0;
};
constexpr IID kUnrelated = MakeGuid("11111111-0000-0000-0000-0000000000FF");

class CDog final : public CUnknownImpl<IDog, IPet> {
public:
    explicit CDog(bool* destroyed) : m_destroyed(destroyed) {}
    ~CDog() override { *m_destroyed = true; }
    int Legs() override { return 4; }
    const char* Bark() override { return "woof"; }
    const char* Name() override { return "Rex"; }

private:
    bool* m_destroyed;
};

TEST(Unknown, QueryInterfaceTable)
{
    bool destroyed = false;
    CComPtr<IDog> dog = MakeComObject<CDog>(&destroyed);
    IUnknown* identity = nullptr;
    ASSERT_EQ(dog->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);

    struct Case {
        const char* what;
        IID iid;
        HRESULT expected;
    } cases[] = {
        {"IUnknown", IID_IUnknown, S_OK},
        {"the listed interface", IDog::kIID, S_OK},
        {"a base of a listed interface", IAnimal::kIID, S_OK},
        {"a second listed interface", IPet::kIID, S_OK},
        {"an unrelated interface", kUnrelated, E_NOINTERFACE},
        {"the null IID", GUID_NULL, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        void* out = reinterpret_cast<void*>(0x1);
        HRESULT hr = dog->QueryInterface(c.iid, &out);
        EXPECT_EQ(hr, c.expected) << c.what;
        if (SUCCEEDED(hr)) {
            ASSERT_NE(out, nullptr) << c.what;
            // Identity: every interface leads back to the same IUnknown.
            IUnknown* back = nullptr;
            static_cast<IUnknown*>(out)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back));
            EXPECT_EQ(back, identity) << c.what;
            back->Release();
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr) << c.what;
        }
    }
    EXPECT_EQ(dog->QueryInterface(IDog::kIID, nullptr), E_POINTER);

    CComPtr<IPet> pet;
    ASSERT_EQ(dog.QueryInterface(pet), S_OK);
    EXPECT_STREQ(pet->Name(), "Rex");
    identity->Release();
    // Only the two smart pointers hold references now: AddRef/Release report 3 and 2.
    EXPECT_EQ(dog->AddRef(), 3u);
    EXPECT_EQ(dog->Release(), 2u);
    EXPECT_FALSE(destroyed);
    pet.Reset();
    dog.Reset();
    EXPECT_TRUE(destroyed);
}

TEST(Unknown, SmartPointerCopiesMovesAndDetaches)
{
    bool destroyed = false;
    CComPtr<IDog> a = MakeComObject<CDog>(&destroyed);
    {
        CComPtr<IDog> b = a;                   // 2
        CComPtr<IDog> c = std::move(b);        // still 2
        EXPECT_FALSE(b);
        CComPtr<IAnimal> animal = c;           // 3 (converting copy)
        EXPECT_EQ(animal->Legs(), 4);
        IDog* raw = c.Detach();                // c gives up its reference without releasing
        EXPECT_EQ(raw->AddRef(), 4u);
        raw->Release();
        CComPtr<IDog> d;
        d.Attach(raw);                         // and d takes it over
        IDog* copy = nullptr;
        EXPECT_EQ(d.CopyTo(&copy), S_OK);      // 4
        copy->Release();
        const auto& self = a;
        a = self;                              // self-assignment keeps the reference
    }
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(a->AddRef(), 2u);
    a->Release();
    a = nullptr;
    EXPECT_TRUE(destroyed);
}

TEST(Unknown, ReferenceCountIsSafeAcrossThreads)
{
    bool destroyed = false;
    CComPtr<IDog> dog = MakeComObject<CDog>(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([raw = dog.Get()] {
            for (int i = 0; i < 20000; ++i) {
                CComPtr<IDog> local(raw);
                CComPtr<IPet> pet;
                local.QueryInterface(pet);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(dog->AddRef(), 2u);
    dog->Release();
    dog.Reset();
    EXPECT_TRUE(destroyed);
}

} // namespace
