#include <gtest/gtest.h>

#include "common/IntlHelper/CultureHelper.h"
#include "common/RegistryHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "platform/com/ClassTable.h"
#include "platform/gui/Shell.h"
#include "platform/gui/gtk/PropertySheet.h"
#include "vrexproperties/PwrCfgShlExt.h"
#include "vrexproperties/VrexPropertiesApp.h"

namespace {

class CDataObject : public CUnknownImpl<IDataObject> {};

const std::u16string kClsid = u"{3AAC46A2-0DD1-45E9-9660-2B2F8CC64D51}";
const std::u16string kHandler = std::u16string(kPowerHandlersKey) + u"\\KestrovaQX";

std::u16string Read(HKEY root, const std::u16string& key, std::u16string_view value)
{
    plat::RegKey k;
    if (k.Open(root, key, KEY_READ) != ERROR_SUCCESS) return u"<no key>";
    return GetRegistryWSTR(k, value, u"<no value>");
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CCultureHelper::ResetInstanceForTesting();
        CVrexPropertiesApp::Get().InitInstance();
        plat::gui::SetDesktopShell(&m_shell);
    }
    void TearDown() override
    {
        plat::gui::SetDesktopShell(nullptr);
        plat::RegClearInjectedFailures();
    }

    testsupport::ScopedStateRoot m_root;
    plat::gui::RecordingShell m_shell;
};

TEST_F(RegistrationTest, RegistersTheThreeEntriesAndRemovesThem)
{
    EXPECT_EQ(CVrexPropertiesApp::Get().UnregisterServer(), S_OK); // nothing there yet
    ASSERT_EQ(CVrexPropertiesApp::Get().RegisterServer(u"/opt/kestrova/libVrexProperties.so"), S_OK);
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"CLSID\\" + kClsid + u"\\InProcServer32", u""),
              u"/opt/kestrova/libVrexProperties.so");
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"CLSID\\" + kClsid + u"\\InProcServer32", u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"VREXPROPERTIES.PWRCFGSHLEXT\\CLSID", u""), kClsid);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kApprovedKey, kClsid), u"KestrovaQX PowerCfg Shell Extension");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kHandler, u""), kClsid);

    EXPECT_EQ(CVrexPropertiesApp::Get().UnregisterServer(), S_OK);
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"CLSID\\" + kClsid, u""), u"<no key>");
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"VREXPROPERTIES.PWRCFGSHLEXT", u""), u"<no key>");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kApprovedKey, kClsid), u"<no value>");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kHandler, u""), u"<no key>");
}

TEST_F(RegistrationTest, TheFirstFailureEndsRegistrationWithItsCode)
{
    plat::RegInjectFailure(plat::RegOp::Create, ERROR_ACCESS_DENIED, u"PropertySheetHandlers\\KestrovaQX");
    EXPECT_EQ(CVrexPropertiesApp::Get().RegisterServer(u"/lib.so"), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kApprovedKey, kClsid), u"KestrovaQX PowerCfg Shell Extension");
    EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"CLSID\\" + kClsid + u"\\InProcServer32", u"ThreadingModel"), u"<no value>");

    plat::RegInjectFailure(plat::RegOp::Set, ERROR_WRITE_PROTECT, u"Shell Extensions\\Approved");
    EXPECT_EQ(CVrexPropertiesApp::Get().RegisterServer(u"/lib.so"), HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT));
}

TEST_F(RegistrationTest, TheExtensionInitialisesWithoutDataAndAddsItsPage)
{
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CVrexPropertiesApp::Get().GetClassObject(CLSID_PwrCfgShlExt, IClassFactory::kIID, factory.ReceiveVoid()),
              S_OK);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(CVrexPropertiesApp::Get().GetClassObject(IID_IUnknown, IClassFactory::kIID, &none),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
    const UINT before = CVrexPropertiesApp::ObjectCount();
    CComPtr<IShellExtInit> init;
    ASSERT_EQ(factory->CreateInstance(nullptr, IShellExtInit::kIID, init.ReceiveVoid()), S_OK);
    EXPECT_EQ(CVrexPropertiesApp::Get().CanUnloadNow(), S_FALSE);

    CComPtr<IDataObject> data = MakeComObject<CDataObject>();
    const struct {
        IDataObject* data;
        HRESULT result;
    } cases[] = {{nullptr, S_OK}, {data.Get(), E_FAIL}};
    for (const auto& c : cases) EXPECT_EQ(init->Initialize(nullptr, c.data, nullptr), c.result);

    CComPtr<IShellPropSheetExt> sheet;
    ASSERT_EQ(init.QueryInterface(sheet), S_OK);
    EXPECT_EQ(sheet->ReplacePage(0, nullptr, 0), E_NOTIMPL);

    // A sheet that refuses: the box, S_OK, and the page is gone again.
    EXPECT_EQ(sheet->AddPages([](HPROPSHEETPAGE, std::intptr_t) -> BOOL { return 0; }, 0), S_OK);
    ASSERT_EQ(m_shell.Calls().size(), 1u);
    EXPECT_EQ(m_shell.Calls()[0].text, u"XShellPropSheetExt::AddPages->lpfnAddPage Failure");
    EXPECT_EQ(CVrexPropertiesApp::ObjectCount(), before + 1);

    // A sheet that takes it holds the library until it destroys the page.
    HPROPSHEETPAGE taken = nullptr;
    EXPECT_EQ(sheet->AddPages(
                  [](HPROPSHEETPAGE page, std::intptr_t out) -> BOOL {
                      *reinterpret_cast<HPROPSHEETPAGE*>(out) = page;
                      return 1;
                  },
                  reinterpret_cast<std::intptr_t>(&taken)),
              S_OK);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->Title(), u"Kestrova");
    EXPECT_EQ(CVrexPropertiesApp::ObjectCount(), before + 2);
    init = nullptr;
    sheet = nullptr;
    EXPECT_EQ(CVrexPropertiesApp::ObjectCount(), before + 1);
    EXPECT_TRUE(plat::gui::DestroyPropertySheetPage(taken));
    EXPECT_EQ(CVrexPropertiesApp::ObjectCount(), before);
    EXPECT_EQ(m_shell.Calls().size(), 1u);
}

} // namespace
