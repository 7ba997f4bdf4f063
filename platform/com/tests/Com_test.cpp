#include <gtest/gtest.h>

#include <thread>

#include "platform/com/Apartment.h"
#include "platform/com/ClassTable.h"
#include "platform/com/ClientSecurity.h"
#include "platform/com/ErrorInfo.h"

namespace {

struct IWidget : IUnknown {
    static constexpr IID kIID = MakeGuid("22222222-0000-0000-0000-000000000001");
    using Base = IUnknown;
    virtual int Answer() = 0;
};
class CWidget final : public CUnknownImpl<IWidget> {
public:
    int Answer() override { return 42; }
};
constexpr CLSID kWidgetClass = MakeGuid("22222222-0000-0000-0000-0000000000C1");
constexpr CLSID kServerlessClass = MakeGuid("22222222-0000-0000-0000-0000000000C2");
constexpr CLSID kUnknownClass = MakeGuid("22222222-0000-0000-0000-0000000000C3");

// Enters the MTA for one test and leaves it afterwards.
struct ComScope {
    ComScope() { EXPECT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~ComScope() { plat::CoUninitialize(); }
};

TEST(Apartment, EntriesCountAndTheOtherModelIsRefused)
{
    EXPECT_EQ(plat::CurrentApartment(), plat::ApartmentKind::None);
    EXPECT_EQ(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(plat::ApartmentEntryCount(), 2u);

    // Another thread has an apartment of its own.
    std::thread([] {
        EXPECT_EQ(plat::CurrentApartment(), plat::ApartmentKind::None);
        EXPECT_EQ(plat::CoInitialize(nullptr), S_OK);
        EXPECT_EQ(plat::CurrentApartment(), plat::ApartmentKind::SingleThreaded);
        plat::CoUninitialize();
    }).join();

    plat::CoUninitialize();
    EXPECT_EQ(plat::CurrentApartment(), plat::ApartmentKind::MultiThreaded);
    plat::CoUninitialize();
    EXPECT_EQ(plat::CurrentApartment(), plat::ApartmentKind::None);
    EXPECT_EQ(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    plat::CoUninitialize();
    plat::CoUninitialize(); // one too many is harmless
    EXPECT_EQ(plat::ApartmentEntryCount(), 0u);
}

TEST(Apartment, InjectedInitializeFailuresEnterNothing)
{
    plat::ComInjectInitializeFailure(E_OUTOFMEMORY, 2);
    EXPECT_EQ(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
    std::thread([] {
        EXPECT_EQ(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), E_OUTOFMEMORY);
        EXPECT_EQ(plat::CurrentApartment(), plat::ApartmentKind::None);
    }).join();
    EXPECT_EQ(plat::ApartmentEntryCount(), 0u);
    // Both injected failures are used up.
    EXPECT_EQ(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    plat::CoUninitialize();

    plat::ComInjectInitializeFailure(RPC_E_CHANGED_MODE, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(plat::CoInitialize(nullptr), RPC_E_CHANGED_MODE);
    plat::ComClearInjectedFailures();
    EXPECT_EQ(plat::CoInitialize(nullptr), S_OK);
    plat::CoUninitialize();
    EXPECT_EQ(plat::ApartmentEntryCount(), 0u);
}

TEST(ClassTable, CreationByClsidAndProgId)
{
    DWORD widget = 0, serverless = 0;
    ASSERT_EQ(plat::CoRegisterClass(kWidgetClass, u"Test.Widget.1", MakeComObject<plat::CClassFactory<CWidget>>().Get(),
                                    &widget),
              S_OK);
    ASSERT_EQ(plat::CoRegisterClass(kServerlessClass, u"Test.Serverless", nullptr, &serverless), S_OK);

    CComPtr<IWidget> w;
    // Outside an apartment nothing is created.
    EXPECT_EQ(plat::CoCreateInstance(kWidgetClass, CLSCTX_INPROC_SERVER, w), CO_E_NOTINITIALIZED);
    {
        ComScope com;
        ASSERT_EQ(plat::CoCreateInstance(kWidgetClass, CLSCTX_INPROC_SERVER, w), S_OK);
        EXPECT_EQ(w->Answer(), 42);

        CLSID byName;
        ASSERT_EQ(plat::CLSIDFromProgID(u"test.widget.1", &byName), S_OK);
        EXPECT_EQ(byName, kWidgetClass);
        std::u16string progId;
        ASSERT_EQ(plat::ProgIDFromCLSID(kWidgetClass, &progId), S_OK);
        EXPECT_TRUE(progId == u"Test.Widget.1");
        EXPECT_EQ(plat::CLSIDFromProgID(u"Test.Nothing", &byName), CO_E_CLASSSTRING);

        struct Case {
            const char* what;
            CLSID clsid;
            IUnknown* outer;
            IID iid;
            HRESULT expected;
        } cases[] = {
            {"a class without a factory", kServerlessClass, nullptr, IWidget::kIID, CLASS_E_CLASSNOTAVAILABLE},
            {"an unregistered class", kUnknownClass, nullptr, IWidget::kIID, REGDB_E_CLASSNOTREG},
            {"aggregation", kWidgetClass, w.Get(), IWidget::kIID, CLASS_E_NOAGGREGATION},
            {"an interface the class lacks", kWidgetClass, nullptr, IErrorInfo::kIID, E_NOINTERFACE},
        };
        for (const Case& c : cases) {
            void* out = reinterpret_cast<void*>(0x1);
            EXPECT_EQ(plat::CoCreateInstance(c.clsid, c.outer, CLSCTX_ALL, c.iid, &out), c.expected) << c.what;
            EXPECT_EQ(out, nullptr) << c.what;
        }

        DWORD again = 0;
        EXPECT_EQ(plat::CoRegisterClass(kWidgetClass, u"", nullptr, &again), CO_E_OBJISREG);
        EXPECT_EQ(plat::CoRegisterClass(kUnknownClass, u"TEST.WIDGET.1", nullptr, &again), CO_E_OBJISREG);

        ASSERT_EQ(plat::CoRevokeClass(widget), S_OK);
        EXPECT_EQ(plat::CoRevokeClass(widget), CO_E_OBJNOTREG);
        CComPtr<IWidget> gone;
        EXPECT_EQ(plat::CoCreateInstance(kWidgetClass, CLSCTX_ALL, gone), REGDB_E_CLASSNOTREG);
        // Objects made before the revocation live on.
        EXPECT_EQ(w->Answer(), 42);
    }
    ASSERT_EQ(plat::CoRevokeClass(serverless), S_OK);
}

TEST(ErrorInfo, PerThreadTakenOnceWithItsFields)
{
    constexpr IID kInterface = MakeGuid("22222222-0000-0000-0000-0000000000E1");
    CComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(plat::CreateErrorInfo(create.Receive()), S_OK);
    create->SetGUID(kInterface);
    create->SetDescription(u"it broke");
    create->SetHelpContext(7);
    CComPtr<IErrorInfo> info;
    ASSERT_EQ(create.QueryInterface(info), S_OK);
    ASSERT_EQ(plat::SetErrorInfo(0, info.Get()), S_OK);

    std::thread([] {
        CComPtr<IErrorInfo> other;
        EXPECT_EQ(plat::GetErrorInfo(0, other.Receive()), S_FALSE);
        EXPECT_FALSE(other);
    }).join();

    CComPtr<IErrorInfo> taken;
    ASSERT_EQ(plat::GetErrorInfo(0, taken.Receive()), S_OK);
    GUID guid;
    BSTR description;
    DWORD context = 0;
    taken->GetGUID(&guid);
    taken->GetDescription(&description);
    taken->GetHelpContext(&context);
    EXPECT_EQ(guid, kInterface);
    EXPECT_TRUE(description.View() == u"it broke");
    EXPECT_EQ(context, 7u);

    CComPtr<IErrorInfo> again;
    EXPECT_EQ(plat::GetErrorInfo(0, again.Receive()), S_FALSE);
}

TEST(ClientSecurity, OnlyProxiesTakeABlanket)
{
    CComPtr<IWidget> w = MakeComObject<CWidget>();
    EXPECT_EQ(plat::CoSetProxyBlanket(w.Get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, nullptr,
                                      RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_NOINTERFACE);
    EXPECT_EQ(plat::CoSetProxyBlanket(nullptr, 0, 0, nullptr, 0, 0, nullptr, 0), E_INVALIDARG);
}

} // namespace
