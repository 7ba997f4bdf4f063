#include <gtest/gtest.h>

#include <vector>

#include "common/ErrorDispatcher.h"
#include "orvandel/OrvandelModule.h"
#include "orvandel/tests/OrvandelTestWorld.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

namespace {

using namespace orvandel_test;

bool KeyExists(const std::u16string& key)
{
    HKEY handle = nullptr;
    if (plat::RegOpenKeyEx(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    plat::RegCloseKey(handle);
    return true;
}

std::u16string Text(const std::u16string& key, const std::u16string& value = u"")
{
    HKEY handle = nullptr;
    if (plat::RegOpenKeyEx(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return u"<no key>";
    std::vector<BYTE> data;
    DWORD type = 0;
    const LONG rc = plat::RegQueryValueBytes(handle, value, &type, &data);
    plat::RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) return u"<no value>";
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

struct ClassCase {
    const CLSID* clsid;
    const char16_t* name;
    const char16_t* typeLib;
    bool appId;
};
const ClassCase kClasses[] = {
    {&CLSID_LogonSession, u"LogonSession", u"{}", true},
    {&CLSID_OSProcess, u"OSProcess", u"{}", true},
    {&CLSID_ProcessCollection, u"ProcessCollection", u"{}", true},
    {&CLSID_EnumProcessCollection, u"EnumProcessCollection", u"{8FAD6CA3-F907-4503-9560-DFFF92144C68}", true},
    {&CLSID_OSWindow, u"OSWindow", u"{8FAD6CA3-F907-4503-9560-DFFF92144C68}", false},
    {&CLSID_WindowCollection, u"WindowCollection", u"{}", true},
    {&CLSID_EnumWindowCollection, u"EnumWindowCollection", u"{}", true},
    {&CLSID_OSMenu, u"OSMenu", u"{}", true},
    {&CLSID_EnumMenu, u"EnumMenu", u"{8FAD6CA3-F907-4503-9560-DFFF92144C68}", true},
    {&CLSID_OSMenuItem, u"OSMenuItem", u"{}", true},
    {&CLSID_Mouse, u"Mouse", u"{}", true},
    {&CLSID_Keyboard, u"Keyboard", u"{}", true},
};
constexpr char16_t kAppId[] = u"{5388829D-86D3-4F66-A5ED-9174873CAE50}";

using ModuleTest = OrvandelTest;

TEST_F(ModuleTest, RegistrationWritesEveryClassAndUnregistrationRemovesAllButTheRootKeys)
{
    EXPECT_EQ(Text(std::u16string(u"AppID\\") + kAppId), u"Orvandel");
    EXPECT_EQ(Text(u"AppID\\Orvandel.DLL", u"AppID"), kAppId);
    const std::u16string lib = u"TypeLib\\{8FAD6CA3-F907-4503-9560-DFFF92144C68}";
    EXPECT_EQ(Text(lib + u"\\1.0"), u"Orvandel 1.0 Type Library");
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.name));
        const std::u16string progId = std::u16string(u"Orvandel.") + c.name;
        const std::u16string clsid = plat::GuidToString(*c.clsid);
        const std::u16string key = u"CLSID\\" + clsid;
        EXPECT_EQ(Text(progId + u".1"), std::u16string(c.name) + u" Class");
        EXPECT_EQ(Text(progId + u".1\\CLSID"), clsid);
        EXPECT_EQ(Text(progId + u"\\CLSID"), clsid);
        EXPECT_EQ(Text(progId + u"\\CurVer"), progId + u".1");
        EXPECT_EQ(Text(key), std::u16string(c.name) + u" Class");
        EXPECT_EQ(Text(key + u"\\ProgID"), progId + u".1");
        EXPECT_EQ(Text(key + u"\\VersionIndependentProgID"), progId);
        EXPECT_TRUE(KeyExists(key + u"\\Programmable"));
        EXPECT_EQ(Text(key + u"\\InprocServer32"), orvandel::ModulePath());
        EXPECT_EQ(Text(key + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
        EXPECT_EQ(Text(key, u"AppID"), c.appId ? std::u16string(kAppId) : u"<no value>");
        EXPECT_EQ(Text(key + u"\\TypeLib"), c.typeLib);
    }

    // Creation by CLSID and by either ProgID.
    for (const ClassCase& c : kClasses) {
        const std::u16string progId = std::u16string(u"Orvandel.") + c.name;
        for (const std::u16string& name : {progId, progId + u".1"}) {
            CLSID found{};
            ASSERT_EQ(OrvandelCLSIDFromProgID(name, &found), S_OK);
            EXPECT_EQ(found, *c.clsid);
        }
        CComPtr<IUnknown> object;
        EXPECT_EQ(plat::CoCreateInstance(*c.clsid, nullptr, orvandel::kActivationContext, IID_IUnknown,
                                         object.ReceiveVoid()),
                  S_OK);
    }

    ASSERT_EQ(DllUnregisterServer(), S_OK);
    for (const ClassCase& c : kClasses) {
        const std::u16string progId = std::u16string(u"Orvandel.") + c.name;
        EXPECT_FALSE(KeyExists(progId));
        EXPECT_FALSE(KeyExists(progId + u".1"));
        EXPECT_FALSE(KeyExists(u"CLSID\\" + plat::GuidToString(*c.clsid)));
        // An unregistered library fails as on Windows.
        CComPtr<IUnknown> object;
        EXPECT_EQ(plat::CoCreateInstance(*c.clsid, nullptr, orvandel::kActivationContext, IID_IUnknown,
                                         object.ReceiveVoid()),
                  REGDB_E_CLASSNOTREG);
    }
    EXPECT_FALSE(KeyExists(lib));
    EXPECT_FALSE(KeyExists(std::u16string(u"AppID\\") + kAppId));
    EXPECT_FALSE(KeyExists(u"AppID\\Orvandel.DLL"));
    EXPECT_TRUE(KeyExists(u"CLSID"));
    EXPECT_TRUE(KeyExists(u"AppID"));
}

TEST_F(ModuleTest, EntryPointsServeTheClassesAndCountLiveObjects)
{
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_Keyboard, IClassFactory::kIID, factory.ReceiveVoid()), S_OK);
    EXPECT_EQ(DllGetClassObject(IID_IUnknown, IClassFactory::kIID, factory.ReceiveVoid()), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    {
        CComPtr<IKeyboard> keyboard = Make<IKeyboard>(CLSID_Keyboard);
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ErrorDispatcher, Win32ErrorsBecomeHResultsWithTheSystemText)
{
    using Errors = CErrorDispatcher<IOSProcess::kIID>;
    plat::SetErrorInfo(0, nullptr);
    EXPECT_EQ(Errors::DispatchWin32Error(0, u"OpenProcess"), S_OK);
    CComPtr<IErrorInfo> info;
    EXPECT_EQ(plat::GetErrorInfo(0, info.Receive()), S_FALSE);

    EXPECT_EQ(Errors::DispatchWin32Error(5, u"OpenProcess"), static_cast<HRESULT>(0x80070005));
    ASSERT_EQ(plat::GetErrorInfo(0, info.Receive()), S_OK);
    GUID guid{};
    BSTR source, description;
    info->GetGUID(&guid);
    info->GetSource(&source);
    info->GetDescription(&description);
    EXPECT_EQ(guid, IOSProcess::kIID);
    EXPECT_EQ(source.Str(), u"OpenProcess");
    EXPECT_EQ(description.Str(), plat::SystemMessageText(5));
    EXPECT_EQ(qxcom::HResultFromWin32Code(-5), -5);
    EXPECT_EQ(qxcom::HResultFromWin32Code(0x12345), static_cast<HRESULT>(0x80072345));
}

TEST_F(ModuleTest, ANullOutPointerIsReportedForTheMethodsInterface)
{
    CComPtr<ILogonSession> session = Make<ILogonSession>(CLSID_LogonSession);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->CreateGUID(nullptr), E_POINTER);
    CComPtr<IErrorInfo> info;
    ASSERT_EQ(plat::GetErrorInfo(0, info.Receive()), S_OK);
    GUID guid{};
    info->GetGUID(&guid);
    EXPECT_EQ(guid, ILogonSession::kIID);
}

// Another server registered under a CLSID of the library: the library never
// takes its object for one of its own.
class CForeignWindowCollection final : public plat::CDispatchImpl<IWindowCollection> {
public:
    CForeignWindowCollection() : CDispatchImpl({}) {}
    HRESULT Count(ULONG*) override { return E_NOTIMPL; }
    HRESULT Item(ULONG, IOSWindow**) override { return E_NOTIMPL; }
    HRESULT GetEnumerator(IEnumWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FilterByClass(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FilterByText(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FilterByAccState(const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FilterByAccName(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FilterByAccValue(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
    HRESULT FilterByAccRole(const BSTR&, const VARIANT&, IWindowCollection**) override { return E_NOTIMPL; }
};

TEST(ModuleForeign, AnObjectOfAnotherServerUnderTheClassIdIsRefused)
{
    plat::testing::TempStateRoot root;
    ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_EQ(DllRegisterServer(), S_OK);
    ASSERT_EQ(RegisterOrvandelClasses(), S_OK);
    CComPtr<IUnknown> foreign(MakeComObject<CForeignWindowCollection>().Get());
    void* impl = reinterpret_cast<void*>(1);
    EXPECT_EQ(orvandel::CheckOwnObject(foreign.Get(), CLSID_WindowCollection, &impl), E_UNEXPECTED);
    EXPECT_EQ(impl, nullptr);
    CComPtr<IWindowCollection> own;
    ASSERT_EQ(plat::CoCreateInstance(CLSID_WindowCollection, nullptr, orvandel::kActivationContext,
                                     IWindowCollection::kIID, own.ReceiveVoid()),
              S_OK);
    EXPECT_EQ(orvandel::CheckOwnObject(own.Get(), CLSID_WindowCollection, &impl), S_OK);
    EXPECT_EQ(orvandel::CheckOwnObject(own.Get(), CLSID_OSWindow, &impl), E_UNEXPECTED);
    plat::CoUninitialize();
}

} // namespace
