#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/registry/Registry.h"
#include "platform/wmi/CimRepository.h"
#include "platform/wmi/Wql.h"

using namespace plat::wmi;

namespace {

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh state root for the test (platform code cannot use the foundation's
// test helpers) and the MTA.
class WmiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-wmi-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        if (const char* old = std::getenv("KESTROVA_ROOT")) oldRoot = old;
        ::setenv("KESTROVA_ROOT", root.c_str(), 1);
        ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        RegisterWmiClasses();
    }
    void TearDown() override
    {
        plat::CoUninitialize();
        SetRepositoryForTesting(nullptr);
        if (oldRoot)
            ::setenv("KESTROVA_ROOT", oldRoot->c_str(), 1);
        else
            ::unsetenv("KESTROVA_ROOT");
        std::filesystem::remove_all(root);
    }

    CComPtr<IWbemServices> Connect(const char16_t* ns)
    {
        CComPtr<IWbemLocator> locator;
        EXPECT_EQ(plat::CoCreateInstance(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, locator), S_OK);
        CComPtr<IWbemServices> services;
        HRESULT hr = locator->ConnectServer(BSTR(ns), BSTR(), BSTR(), BSTR(), 0, BSTR(), nullptr, services.Receive());
        EXPECT_EQ(hr, S_OK) << U8(ns);
        return services;
    }

    // Every object of a query, or the first failing HRESULT.
    HRESULT Run(IWbemServices* services, const char16_t* query, std::vector<CComPtr<IWbemClassObject>>& out)
    {
        CComPtr<IEnumWbemClassObject> e;
        HRESULT hr = services->ExecQuery(BSTR(u"WQL"), BSTR(query), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                         nullptr, e.Receive());
        if (FAILED(hr)) return hr;
        for (;;) {
            CComPtr<IWbemClassObject> obj;
            ULONG n = 0;
            hr = e->Next(WBEM_INFINITE, 1, obj.Receive(), &n);
            if (FAILED(hr)) return hr;
            if (n == 0) return hr;
            out.push_back(obj);
        }
    }

    static std::string Text(IWbemClassObject* obj, const char16_t* name)
    {
        VARIANT v;
        if (FAILED(obj->Get(name, 0, &v, nullptr, nullptr))) return "<failed>";
        if (v.Type() == VT_NULL) return "<null>";
        VARIANT t;
        plat::VariantChangeType(&t, &v, VARIANT_ALPHABOOL, VT_BSTR);
        return U8(t.BstrVal().View());
    }

    std::string root;
    std::optional<std::string> oldRoot;
};

TEST(Wql, GrammarTable)
{
    struct Case {
        const char16_t* text;
        bool valid;
        const char* className;
        std::size_t properties;
    } cases[] = {
        {u"SELECT * FROM Win32_Keyboard", true, "Win32_Keyboard", 0},
        {u"select DeviceID, Description from Win32_Keyboard", true, "Win32_Keyboard", 2},
        {u"  SELECT\tPNPDeviceID,Description ,AdapterType\r\nFROM Win32_NetworkAdapter  ", true, "Win32_NetworkAdapter", 3},
        {u"SELECT * FROM Win32_Keyboard WHERE DeviceID = 'x'", false, nullptr, 0},
        {u"SELECT * FROM", false, nullptr, 0},
        {u"SELECT FROM Win32_Keyboard", false, nullptr, 0},
        {u"SELECT a, FROM Win32_Keyboard", false, nullptr, 0},
        {u"SELECT *, a FROM Win32_Keyboard", false, nullptr, 0},
        {u"SELECT * FROM 9Class", false, nullptr, 0},
        {u"ASSOCIATORS OF {Win32_Keyboard}", false, nullptr, 0},
        {u"SELECTA * FROM X", false, nullptr, 0},
        {u"", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        WqlQuery q;
        HRESULT hr = ParseWql(c.text, q);
        EXPECT_EQ(hr, c.valid ? S_OK : WBEM_E_INVALID_QUERY) << U8(c.text);
        if (c.valid) {
            EXPECT_EQ(U8(q.className), c.className) << U8(c.text);
            EXPECT_EQ(q.properties.size(), c.properties) << U8(c.text);
        }
    }
}

TEST(CimRepositoryFile, DefaultRoundTripsThroughItsText)
{
    auto repository = CimRepository::CreateDefault();
    std::string text = repository->Format();
    std::string error;
    auto again = CimRepository::Parse(text, {}, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->Format(), text);
    for (const char16_t* cls : {u"Win32_PointingDevice", u"Win32_Keyboard", u"Win32_NetworkAdapter"})
        EXPECT_EQ(repository->GetClass(u"root\\cimv2", cls, nullptr), S_OK) << U8(cls);
    for (const char16_t* cls : {u"MSPower_DeviceEnable", u"MSPower_DeviceWakeEnable", u"MSNdis_DeviceWakeOnMagicPacketOnly"})
        EXPECT_EQ(repository->GetClass(u"ROOT\\WMI", cls, nullptr), S_OK) << U8(cls);
}

TEST(CimRepositoryFile, MalformedTextsNameTheLine)
{
    const std::string head = "namespace root\\X\nclass C\n  key Id string\n  property N uint8\n";
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"class C\n", "line 1: class outside a namespace"},
        {"namespace root\\X\nnamespace ROOT\\x\n", "line 2: namespace defined twice"},
        {"namespace root\\X\nclass C\n  property N float\n", "line 3: unknown type float"},
        {head + "instance D\n", "line 5: instance of an unknown class"},
        {head + "instance C\n  N = 1\n", "line 5: instance without its key Id"},
        {head + "instance C\n  Id = \"a\"\n  N = 256\n", "line 7: value does not fit the type of N"},
        {head + "instance C\n  Id = \"a\"\n  N = \"1\"\n", "line 7: value does not fit the type of N"},
        {head + "instance C\n  Id = \"a\"\n  Other = 1\n", "line 7: unknown property Other"},
        {head + "instance C\n  Id = \"a\n", "line 6: not a value: \"a"},
        {head + "instance C\n  Id = \"a\"\ninstance C\n  Id = \"A\"\n", "line 7: two instances with the same keys"},
        {head + "  Id = \"a\"\n", "line 5: value outside an instance"},
        {head + "garbage\n", "line 5: unknown statement"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(CimRepository::Parse(c.text, {}, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // Quotes double inside texts, backslashes are plain, CR LF line ends are fine.
    std::string error;
    auto ok = CimRepository::Parse(head + "instance C\r\n  Id = \"a \"\"b\"\" \\c\"\r\n", {}, &error);
    ASSERT_TRUE(ok) << error;
    CimClass cls;
    ASSERT_EQ(ok->GetClass(u"root\\X", u"C", &cls), S_OK);
    EXPECT_EQ(U8(cls.instances[0].values[0].BstrVal().View()), "a \"b\" \\c");
    EXPECT_EQ(cls.instances[0].values[1].Type(), VT_NULL);
}

TEST_F(WmiTest, ConnectionsAndQueries)
{
    CComPtr<IWbemLocator> locator;
    ASSERT_EQ(plat::CoCreateInstance(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, locator), S_OK);
    CComPtr<IWbemServices> services;
    EXPECT_EQ(locator->ConnectServer(BSTR(u"root\\nothing"), BSTR(), BSTR(), BSTR(), 0, BSTR(), nullptr,
                                     services.Receive()),
              WBEM_E_INVALID_NAMESPACE);
    EXPECT_FALSE(services);
    services = Connect(u"\\\\.\\ROOT\\cimv2");
    ASSERT_TRUE(services);

    CComPtr<IEnumWbemClassObject> e;
    EXPECT_EQ(services->ExecQuery(BSTR(u"SQL"), BSTR(u"SELECT * FROM Win32_Keyboard"), 0, nullptr, e.Receive()),
              WBEM_E_INVALID_QUERY_TYPE);
    EXPECT_EQ(services->ExecQuery(BSTR(u"WQL"), BSTR(u"SELECT * FROM Win32_Keyboard WHERE Name='x'"), 0, nullptr,
                                  e.Receive()),
              WBEM_E_INVALID_QUERY);

    // An unknown class is only reported by the first Next.
    ASSERT_EQ(services->ExecQuery(BSTR(u"WQL"), BSTR(u"SELECT * FROM Win32_Nothing"), 0, nullptr, e.Receive()), S_OK);
    CComPtr<IWbemClassObject> obj;
    ULONG n = 7;
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, obj.Receive(), &n), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, obj.Receive(), &n), WBEM_E_INVALID_CLASS);

    std::vector<CComPtr<IWbemClassObject>> rows;
    EXPECT_EQ(Run(services.Get(), u"SELECT Nope FROM Win32_Keyboard", rows), WBEM_E_INVALID_QUERY);

    // Projection: the selected properties and the keys.
    rows.clear();
    ASSERT_EQ(Run(services.Get(), u"SELECT PNPDeviceID, Description, AdapterType FROM Win32_NetworkAdapter", rows),
              WBEM_S_FALSE);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(Text(rows[0].Get(), u"__CLASS"), "Win32_NetworkAdapter");
    EXPECT_EQ(Text(rows[0].Get(), u"DeviceID"), "1");
    EXPECT_EQ(Text(rows[0].Get(), u"AdapterType"), "Ethernet 802.3");
    EXPECT_EQ(Text(rows[0].Get(), u"MACAddress"), "<failed>");
    EXPECT_EQ(Text(rows[2].Get(), u"PNPDeviceID"), "<null>");

    // Types as WMI hands them out.
    rows.clear();
    ASSERT_EQ(Run(services.Get(), u"SELECT * FROM Win32_NetworkAdapter", rows), WBEM_S_FALSE);
    struct TypeCase {
        const char16_t* name;
        VARTYPE vt;
        CIMTYPE cim;
        const char* text;
    } types[] = {
        {u"Index", VT_UI4, CIM_UINT32, "1"},        {u"AdapterTypeId", VT_I4, CIM_UINT16, "0"},
        {u"Speed", VT_BSTR, CIM_UINT64, "1000000000"}, {u"NetEnabled", VT_BOOL, CIM_BOOLEAN, "True"},
        {u"TimeOfLastReset", VT_BSTR, CIM_DATETIME, "20260105081533.500000+060"},
    };
    for (const TypeCase& t : types) {
        VARIANT v;
        CIMTYPE cim = 0;
        ASSERT_EQ(rows[0]->Get(t.name, 0, &v, &cim, nullptr), S_OK) << U8(t.name);
        EXPECT_EQ(v.Type(), t.vt) << U8(t.name);
        EXPECT_EQ(cim, t.cim) << U8(t.name);
        EXPECT_EQ(Text(rows[0].Get(), t.name), t.text) << U8(t.name);
    }

    // Several objects at once.
    ASSERT_EQ(services->ExecQuery(BSTR(u"WQL"), BSTR(u"SELECT * FROM Win32_NetworkAdapter"), 0, nullptr, e.Receive()),
              S_OK);
    IWbemClassObject* batch[2] = {};
    ASSERT_EQ(e->Next(WBEM_INFINITE, 2, batch, &n), WBEM_S_NO_ERROR);
    EXPECT_EQ(n, 2u);
    batch[0]->Release();
    batch[1]->Release();
    ASSERT_EQ(e->Next(WBEM_INFINITE, 2, batch, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 1u);
    batch[0]->Release();

    std::shared_ptr<CimRepository> repository;
    ASSERT_EQ(OpenRepository(&repository), S_OK);
    EXPECT_EQ(repository->ConnectionCount(), 1);
    // Nothing was written for reading.
    EXPECT_FALSE(std::filesystem::exists(root + "/WMI/Repository.cim"));
}

TEST_F(WmiTest, PutAndPutInstancePersist)
{
    CComPtr<IWbemServices> services = Connect(u"root\\WMI");
    std::vector<CComPtr<IWbemClassObject>> rows;
    ASSERT_EQ(Run(services.Get(), u"SELECT * FROM MSPower_DeviceWakeEnable", rows), WBEM_S_FALSE);
    IWbemClassObject* mouse = rows[1].Get();
    ASSERT_EQ(Text(mouse, u"Enable"), "False");

    VARIANT yes = VARIANT::FromBool(true);
    EXPECT_EQ(mouse->Put(u"Enable", 0, &yes, CIM_STRING), WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(mouse->Put(u"__CLASS", 0, &yes, 0), WBEM_E_READ_ONLY);
    EXPECT_EQ(mouse->Put(u"Missing", 0, &yes, 0), WBEM_E_NOT_FOUND);
    VARIANT notBool = VARIANT::FromBstr(u"perhaps");
    EXPECT_EQ(mouse->Put(u"Enable", 0, &notBool, 0), WBEM_E_TYPE_MISMATCH);
    ASSERT_EQ(mouse->Put(u"Enable", 0, &yes, CIM_BOOLEAN), S_OK);
    EXPECT_EQ(Text(mouse, u"Enable"), "True");

    // Until it is stored, a new query sees the old value.
    std::vector<CComPtr<IWbemClassObject>> again;
    ASSERT_EQ(Run(services.Get(), u"SELECT * FROM MSPower_DeviceWakeEnable", again), WBEM_S_FALSE);
    EXPECT_EQ(Text(again[1].Get(), u"Enable"), "False");

    EXPECT_EQ(services->PutInstance(mouse, WBEM_FLAG_CREATE_ONLY, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
    ASSERT_EQ(services->PutInstance(mouse, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), S_OK);
    again.clear();
    ASSERT_EQ(Run(services.Get(), u"SELECT * FROM MSPower_DeviceWakeEnable", again), WBEM_S_FALSE);
    EXPECT_EQ(Text(again[1].Get(), u"Enable"), "True");

    // On disk, owner-only, and read back by a fresh load.
    const std::string path = root + "/WMI/Repository.cim";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string error;
    auto reloaded = CimRepository::Load(path, &error);
    ASSERT_TRUE(reloaded) << error;
    CimClass cls;
    ASSERT_EQ(reloaded->GetClass(u"root\\WMI", u"MSPower_DeviceWakeEnable", &cls), S_OK);
    EXPECT_TRUE(cls.instances[1].values[cls.FindProperty(u"Enable")].BoolVal());

    // An instance whose key no longer matches is not created.
    VARIANT otherKey = VARIANT::FromBstr(u"USB\\NOTHING\\0_0");
    ASSERT_EQ(mouse->Put(u"InstanceName", 0, &otherKey, 0), S_OK);
    EXPECT_EQ(services->PutInstance(mouse, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), WBEM_E_NOT_FOUND);
}

TEST_F(WmiTest, InjectedFailuresAndAFailedStoreChangeNothing)
{
    std::shared_ptr<CimRepository> repository;
    ASSERT_EQ(OpenRepository(&repository), S_OK);
    CComPtr<IWbemServices> services = Connect(u"root\\WMI");

    repository->InjectFailure(WmiCall::Next, WBEM_E_NOT_SUPPORTED, u"MSNdis_DeviceWakeOnMagicPacketOnly");
    std::vector<CComPtr<IWbemClassObject>> rows;
    EXPECT_EQ(Run(services.Get(), u"SELECT * FROM MSNdis_DeviceWakeOnMagicPacketOnly", rows), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(Run(services.Get(), u"SELECT * FROM MSPower_DeviceEnable", rows), WBEM_S_FALSE);

    // The folder of the file cannot be made: the store fails and nothing changes.
    {
        std::ofstream blocker(root + "/WMI");
    }
    VARIANT no = VARIANT::FromBool(false);
    ASSERT_EQ(rows[0]->Put(u"Enable", 0, &no, 0), S_OK);
    EXPECT_EQ(services->PutInstance(rows[0].Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), WBEM_E_FAILED);
    std::vector<CComPtr<IWbemClassObject>> after;
    ASSERT_EQ(Run(services.Get(), u"SELECT * FROM MSPower_DeviceEnable", after), WBEM_S_FALSE);
    EXPECT_EQ(Text(after[0].Get(), u"Enable"), "True");

    repository->ClearFailures();
    repository->InjectFailure(WmiCall::ConnectServer, WBEM_E_ACCESS_DENIED);
    CComPtr<IWbemLocator> locator;
    ASSERT_EQ(plat::CoCreateInstance(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, locator), S_OK);
    CComPtr<IWbemServices> denied;
    EXPECT_EQ(locator->ConnectServer(BSTR(u"root\\WMI"), BSTR(), BSTR(), BSTR(), 0, BSTR(), nullptr, denied.Receive()),
              WBEM_E_ACCESS_DENIED);
}

TEST_F(WmiTest, AnEditedFileIsReadAgainAndAMalformedOneRefusesConnections)
{
    std::shared_ptr<CimRepository> first;
    ASSERT_EQ(OpenRepository(&first), S_OK);
    std::filesystem::create_directories(root + "/WMI");
    {
        std::ofstream out(root + "/WMI/Repository.cim");
        out << "namespace root\\CIMV2\nclass Win32_Keyboard\n  key DeviceID string\n"
               "instance Win32_Keyboard\n  DeviceID = \"USB\\VID_1\\1\"\n";
    }
    CComPtr<IWbemServices> services = Connect(u"root\\CIMV2");
    std::vector<CComPtr<IWbemClassObject>> rows;
    ASSERT_EQ(Run(services.Get(), u"SELECT * FROM Win32_Keyboard", rows), WBEM_S_FALSE);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Text(rows[0].Get(), u"DeviceID"), "USB\\VID_1\\1");

    {
        std::ofstream out(root + "/WMI/Repository.cim");
        out << "namespace root\\CIMV2\nclass\n";
    }
    std::string error;
    std::shared_ptr<CimRepository> broken;
    EXPECT_EQ(OpenRepository(&broken, &error), WBEM_E_FAILED);
    EXPECT_NE(error.find("line 2: bad class name"), std::string::npos) << error;
    CComPtr<IWbemLocator> locator;
    ASSERT_EQ(plat::CoCreateInstance(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, locator), S_OK);
    CComPtr<IWbemServices> none;
    EXPECT_EQ(locator->ConnectServer(BSTR(u"root\\CIMV2"), BSTR(), BSTR(), BSTR(), 0, BSTR(), nullptr, none.Receive()),
              WBEM_E_FAILED);
    // The broken file is left for the administrator to mend.
    EXPECT_EQ(ReadAll(root + "/WMI/Repository.cim"), "namespace root\\CIMV2\nclass\n");
}

TEST_F(WmiTest, ARepositoryFileThatIsNotAPlainFileUnderItsCapIsRefused)
{
    plat::testing::HostileFiles hostile;
    const std::string path = DefaultRepositoryPath();
    for (plat::testing::Hostile kind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(plat::testing::HostileName(kind));
        hostile.Put(path, kind, kRepositoryMaxSize);
        std::string error;
        std::shared_ptr<CimRepository> repository;
        EXPECT_EQ(OpenRepository(&repository, &error), WBEM_E_FAILED);
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(plat::testing::RefusalReasonOf(kind)), std::string::npos) << error;
        if (kind == plat::testing::Hostile::OverCap) {
            EXPECT_NE(error.find("limit of " + std::to_string(kRepositoryMaxSize) + " bytes"), std::string::npos) << error;
        }
        EXPECT_TRUE(hostile.StillThere(path, kind, kRepositoryMaxSize));
        EXPECT_TRUE(hostile.OutsideUntouched());
    }
}

TEST_F(WmiTest, AStoreThatWouldPassTheCapChangesNothing)
{
    std::shared_ptr<CimRepository> repository;
    ASSERT_EQ(OpenRepository(&repository), S_OK);
    CimClass keyboard;
    ASSERT_EQ(repository->GetClass(u"root\\CIMV2", u"Win32_Keyboard", &keyboard), S_OK);
    ASSERT_FALSE(keyboard.instances.empty());
    const VARIANT key = keyboard.instances[0].values[static_cast<std::size_t>(keyboard.FindProperty(u"DeviceID"))];
    const VARIANT huge = VARIANT::FromBstr(BSTR(std::u16string(kRepositoryMaxSize, u'x')));
    EXPECT_EQ(repository->UpdateInstance(u"root\\CIMV2", u"Win32_Keyboard", {{u"DeviceID", key}, {u"Description", huge}}),
              WBEM_E_FAILED);
    EXPECT_FALSE(std::filesystem::exists(DefaultRepositoryPath()));
    EXPECT_LT(repository->Format().size(), kRepositoryMaxSize);
}

} // namespace

TEST_F(WmiTest, TestSwitchesAndTheWriteLog)
{
    std::shared_ptr<CimRepository> repository;
    ASSERT_EQ(OpenRepository(&repository), S_OK);
    CComPtr<IWbemServices> services = Connect(u"root\\WMI");

    // A class switched to "not supported" fails at its first Next; the others answer.
    repository->SetClassNotSupported(u"msndis_devicewakeonmagicpacketonly");
    std::vector<CComPtr<IWbemClassObject>> rows;
    EXPECT_EQ(Run(services.Get(), u"SELECT * FROM MSNdis_DeviceWakeOnMagicPacketOnly", rows), WBEM_E_NOT_SUPPORTED);
    ASSERT_EQ(Run(services.Get(), u"SELECT * FROM MSPower_DeviceWakeEnable", rows), WBEM_S_FALSE);
    ASSERT_EQ(rows.size(), 3u);

    // One instance whose store fails; its neighbours store, and every attempt is logged.
    repository->FailStore(u"MSPower_DeviceWakeEnable", u"hid\\vid_046d&pid_c077\\7&2a1f5c3b&0&0000_0",
                          WBEM_E_ACCESS_DENIED);
    VARIANT no = VARIANT::FromBool(false);
    for (auto& row : rows) ASSERT_EQ(row->Put(u"Enable", 0, &no, 0), S_OK);
    EXPECT_EQ(services->PutInstance(rows[0].Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), S_OK);
    EXPECT_EQ(services->PutInstance(rows[1].Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(services->PutInstance(rows[2].Get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);

    const std::vector<CimWrite> writes = repository->Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(U8(writes[0].nameSpace), "root\\WMI");
    EXPECT_EQ(U8(writes[0].className), "MSPower_DeviceWakeEnable");
    EXPECT_EQ(U8(writes[0].key), "PCI\\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\\3&11583659&1&FE_0");
    EXPECT_EQ(writes[0].Value(u"enable").Type(), VT_BOOL);
    EXPECT_FALSE(writes[0].Value(u"Enable").BoolVal());
    EXPECT_EQ(writes[0].Value(u"Nothing").Type(), VT_EMPTY);
    EXPECT_EQ(writes[0].result, S_OK);
    EXPECT_EQ(U8(writes[1].key), "HID\\VID_046D&PID_C077\\7&2A1F5C3B&0&0000_0");
    EXPECT_EQ(writes[1].result, WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(writes[2].result, WBEM_E_NOT_SUPPORTED);

    // Only the stored instance changed.
    std::vector<CComPtr<IWbemClassObject>> after;
    ASSERT_EQ(Run(services.Get(), u"SELECT * FROM MSPower_DeviceWakeEnable", after), WBEM_S_FALSE);
    EXPECT_EQ(Text(after[0].Get(), u"Enable"), "False");
    EXPECT_EQ(Text(after[1].Get(), u"Enable"), "False"); // was FALSE before
    EXPECT_EQ(Text(after[2].Get(), u"Enable"), "True");

    // Clearing the failures ends both switches; the log stays until cleared.
    repository->ClearFailures();
    EXPECT_EQ(services->PutInstance(rows[1].Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), S_OK);
    rows.clear();
    EXPECT_EQ(Run(services.Get(), u"SELECT * FROM MSNdis_DeviceWakeOnMagicPacketOnly", rows), WBEM_S_FALSE);
    EXPECT_EQ(repository->Writes().size(), 4u);
    repository->ClearWrites();
    EXPECT_TRUE(repository->Writes().empty());
}

namespace {

const std::string kArrayRepository = R"cim(namespace root\X
class C
  key Id string
  property Codes sint32[]
  property Ports uint16[]
  property Names string[]
  property Empty string[]
  property Missing string[]
instance C
  Id = "a"
  Codes = {-1, 2147483647}
  Ports = {80, 65535}
  Names = {"x, {y}", "q""uote"}
  Empty = {}
)cim";

} // namespace

TEST(CimRepositoryFile, ArraysReadAsSafeArraysAndRoundTrip)
{
    std::string error;
    auto repository = CimRepository::Parse(kArrayRepository, {}, &error);
    ASSERT_TRUE(repository) << error;
    CimClass cls;
    ASSERT_EQ(repository->GetClass(u"root\\X", u"C", &cls), S_OK);
    EXPECT_EQ(cls.properties[1].type, CIM_SINT32 | CIM_FLAG_ARRAY);
    EXPECT_EQ(cls.properties[2].type, CIM_UINT16 | CIM_FLAG_ARRAY);
    const auto& values = cls.instances[0].values;
    auto items = [](const VARIANT& v) {
        std::vector<std::string> out;
        const SAFEARRAY* a = v.ArrayVal();
        if (a == nullptr) return out;
        for (LONG i = a->LBound(); i <= a->UBound(); ++i) {
            VARIANT item;
            VARIANT text;
            a->GetElement(i, &item);
            plat::VariantChangeType(&text, &item, 0, VT_BSTR);
            out.push_back(U8(text.BstrVal().View()));
        }
        return out;
    };
    // uint16 and sint32 items are VT_I4, as WMI hands them out.
    EXPECT_EQ(values[1].Type(), VT_ARRAY | VT_I4);
    EXPECT_EQ(items(values[1]), (std::vector<std::string>{"-1", "2147483647"}));
    EXPECT_EQ(values[2].Type(), VT_ARRAY | VT_I4);
    EXPECT_EQ(items(values[2]), (std::vector<std::string>{"80", "65535"}));
    EXPECT_EQ(values[3].Type(), VT_ARRAY | VT_BSTR);
    EXPECT_EQ(items(values[3]), (std::vector<std::string>{"x, {y}", "q\"uote"}));
    EXPECT_EQ(values[4].Type(), VT_ARRAY | VT_BSTR);
    EXPECT_TRUE(items(values[4]).empty());
    EXPECT_EQ(values[5].Type(), VT_NULL);

    const std::string text = repository->Format();
    auto again = CimRepository::Parse(text, {}, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->Format(), text);

    const std::string head = "namespace root\\X\nclass C\n  key Id string\n  property P uint16[]\ninstance C\n  Id = \"a\"\n";
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {head + "  P = 1\n", "line 7: not an array: 1"},
        {head + "  P = {1, 65536}\n", "line 7: not an item of uint16[]: 65536"},
        {head + "  P = {1, NULL}\n", "line 7: not an item of uint16[]: NULL"},
        {head + "  P = {1,}\n", "line 7: an array ends with a comma"},
        {head + "  P = {\"1\"}\n", "line 7: not an item of uint16[]: \"1\""},
        {"namespace root\\X\nclass C\n  key Id string[]\n", "line 3: a key cannot be an array"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(CimRepository::Parse(c.text, {}, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST_F(WmiTest, PropertyWalkTimeOutsAndArrayStores)
{
    std::string error;
    auto repository = CimRepository::Parse(kArrayRepository, root + "/WMI/Repository.cim", &error);
    ASSERT_TRUE(repository) << error;
    SetRepositoryForTesting(repository);
    auto services = Connect(u"root\\X");
    ASSERT_TRUE(services);

    // Two time-outs, each without an object, then the instance.
    repository->InjectTimeouts(u"c", 2);
    CComPtr<IEnumWbemClassObject> e;
    ASSERT_EQ(services->ExecQuery(BSTR(u"WQL"), BSTR(u"SELECT * FROM C"), 0, nullptr, e.Receive()), S_OK);
    CComPtr<IWbemClassObject> obj;
    ULONG n = 7;
    EXPECT_EQ(e->Next(0, 1, obj.Receive(), &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Next(0, 1, obj.Receive(), &n), WBEM_S_TIMEDOUT);
    ASSERT_EQ(e->Next(0, 1, obj.Receive(), &n), WBEM_S_NO_ERROR);
    ASSERT_TRUE(obj);

    BSTR name;
    EXPECT_EQ(obj->Next(0, &name, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED);
    auto walk = [&](LONG flags) {
        std::vector<std::string> names;
        EXPECT_EQ(obj->BeginEnumeration(flags), S_OK);
        VARIANT value;
        CIMTYPE type = 0;
        HRESULT hr;
        while ((hr = obj->Next(0, &name, &value, &type, nullptr)) == S_OK) names.push_back(U8(name.View()));
        EXPECT_EQ(hr, WBEM_S_NO_MORE_DATA);
        EXPECT_EQ(obj->EndEnumeration(), S_OK);
        return names;
    };
    EXPECT_EQ(walk(WBEM_FLAG_NONSYSTEM_ONLY),
              (std::vector<std::string>{"Id", "Codes", "Ports", "Names", "Empty", "Missing"}));
    EXPECT_EQ(walk(0).front(), "__CLASS");
    EXPECT_EQ(obj->Next(0, &name, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED);
    repository->InjectFailure(WmiCall::NextProperty, WBEM_E_FAILED, u"C");
    EXPECT_EQ(obj->BeginEnumeration(0), S_OK);
    EXPECT_EQ(obj->Next(0, &name, nullptr, nullptr, nullptr), WBEM_E_FAILED);
    repository->ClearFailures();

    // An array written back is stored item by item in the property's type.
    SAFEARRAY ports(VT_I4, 0, 1);
    ASSERT_EQ(ports.PutElement(0, VARIANT::FromI4(8080)), S_OK);
    VARIANT value = VARIANT::FromArray(ports);
    EXPECT_EQ(obj->Put(u"Ports", 0, &value, 0), S_OK);
    VARIANT scalar = VARIANT::FromI4(1);
    EXPECT_EQ(obj->Put(u"Ports", 0, &scalar, 0), WBEM_E_TYPE_MISMATCH);
    SAFEARRAY tooLarge(VT_I4, 0, 1);
    ASSERT_EQ(tooLarge.PutElement(0, VARIANT::FromI4(70000)), S_OK);
    VARIANT bad = VARIANT::FromArray(tooLarge);
    EXPECT_EQ(obj->Put(u"Ports", 0, &bad, 0), WBEM_E_TYPE_MISMATCH);
    ASSERT_EQ(services->PutInstance(obj.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), S_OK);
    EXPECT_NE(ReadAll(root + "/WMI/Repository.cim").find("Ports = {8080}"), std::string::npos);
}

namespace {

std::u16string DriverDesc(const char16_t* number)
{
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, std::u16string(plat::wmi::kAdapterClassKey) + number, KEY_READ) != 0) return u"(none)";
    char16_t text[128] = {};
    DWORD size = sizeof text - 2;
    if (plat::RegQueryValueEx(key, u"DriverDesc", nullptr, reinterpret_cast<BYTE*>(text), &size) != 0)
        return u"(no value)";
    return text;
}

} // namespace

// The state root's repository brings its adapters' class keys: the inventory
// reads an adapter's driver settings there.
TEST_F(WmiTest, LoadingTheRepositoryGivesItsAdaptersTheirClassKeys)
{
    plat::RegKey planted;
    ASSERT_EQ(planted.Create(HKEY_LOCAL_MACHINE, std::u16string(plat::wmi::kAdapterClassKey) + u"0002", KEY_ALL_ACCESS), 0);
    std::shared_ptr<CimRepository> repository;
    ASSERT_EQ(OpenRepository(&repository), S_OK);
    EXPECT_EQ(DriverDesc(u"0001"), u"Intel(R) Ethernet Connection (2) I219-LM");
    EXPECT_EQ(DriverDesc(u"0002"), u"(no value)"); // an existing key is left as it is
    EXPECT_EQ(DriverDesc(u"0003"), u"RAS Async Adapter");
    EXPECT_EQ(DriverDesc(u"0004"), u"(none)");

    // A repository file of the state root: its own adapters.
    std::filesystem::create_directories(root + "/WMI");
    {
        std::ofstream out(root + "/WMI/Repository.cim");
        out << "namespace root\\CIMV2\nclass Win32_NetworkAdapter\n  key DeviceID string\n  property Index uint32\n"
               "  property Name string\ninstance Win32_NetworkAdapter\n  DeviceID = \"7\"\n  Index = 12\n"
               "  Name = \"Twelve\"\n";
    }
    ASSERT_EQ(OpenRepository(&repository), S_OK);
    EXPECT_EQ(DriverDesc(u"0012"), u"Twelve");
}
