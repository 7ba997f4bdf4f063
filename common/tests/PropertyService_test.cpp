#include "common/PropertyService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/RegistryHelpers.h"
#include "common/tests/TestHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/HangGuard.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/base/Text.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/com/Guid.h"
#include "platform/shell/ShellFolders.h"

namespace fs = std::filesystem;
using testhelpers::A;
using testhelpers::ReadFile;

namespace {

std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }

void WriteFile(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class PropertyServiceTest : public ::testing::Test {
protected:
    plat::RegKey ModuleKey(const std::u16string& path = u"Software\\Quorlan\\KestrovaQX")
    {
        plat::RegKey key;
        EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS), ERROR_SUCCESS);
        return key;
    }
    // A service whose data folder is <root>/Data/.
    void LoadWithDefaults(CPropertyService& service)
    {
        ModuleKey();
        service.Load(u"KestrovaQX");
    }
    std::string IdFile() const { return m_root.Join("Data/kestrova.id"); }

    testsupport::ScopedStateRoot m_root;
};

TEST_F(PropertyServiceTest, MissingKeyLeavesEmptyFoldersAndDefaults)
{
    CPropertyService service;
    EXPECT_FALSE(service.IsLoaded());
    service.Load(u"KestrovaQX");
    EXPECT_TRUE(service.IsLoaded());
    EXPECT_EQ(service.GetRegistryKeyPath(), u"Software\\Quorlan\\KestrovaQX");
    EXPECT_EQ(service.GetInstallDir(), u"");
    EXPECT_EQ(service.GetDataDir(), u"");
    EXPECT_EQ(service.GetLogDir(), u"");
    EXPECT_EQ(service.GetConfigDir(), u"");
    EXPECT_EQ(service.GetScriptsDir(), u"");
    EXPECT_EQ(service.GetListenPort(), 0);
    EXPECT_EQ(service.GetUDPListenPort(), 0);
    EXPECT_EQ(service.GetRejectReconnectInterval(), 1);
    EXPECT_EQ(service.GetReconnectInterval(), 1);
    EXPECT_EQ(service.GetMaxSendDataOffset(), 300);
    EXPECT_EQ(service.GetMaxBrindleOffsetMins(), 0);

    ClientVersion version;
    version.spare = 0xAB;
    service.GetVersion(version);
    EXPECT_EQ(version.major, 5);
    EXPECT_EQ(version.minor, 0);
    EXPECT_EQ(version.revision, 0);
    EXPECT_EQ(version.build, 274);
    EXPECT_EQ(version.spare, 0xAB);

    EXPECT_NE(service.GetClipboardFormat(), 0u);
    EXPECT_EQ(plat::GetClipboardFormatName(service.GetClipboardFormat()), u"Kestrova Storage Format");
}

TEST_F(PropertyServiceTest, ModuleChoosesItsKeyExactly)
{
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"KestrovaQX", u"Software\\Quorlan\\KestrovaQX"},
        {u"KestrovaSession", u"Software\\Quorlan\\KestrovaQX"},
        {u"KestrovaAdmin", u"Software\\Quorlan\\Kestrova"},
        {u"kestrovasession", u"Software\\Quorlan\\kestrovasession"},
        {u"Other", u"Software\\Quorlan\\Other"},
    };
    for (const auto& [module, path] : cases) {
        CPropertyService service;
        service.Load(module);
        EXPECT_EQ(service.GetRegistryKeyPath(), path);
    }
}

TEST_F(PropertyServiceTest, FoldersFromInstallDirAreCreatedUnderAFreshRoot)
{
    plat::RegKey key = ModuleKey();
    for (const char* install : {"Q", "Q/"}) {
        SCOPED_TRACE(install);
        SetRegistryWSTR(key, u"InstallDir", U(m_root.Join(install)));
        CPropertyService service;
        service.Load(u"KestrovaQX");
        const std::string q = m_root.Join("Q");
        EXPECT_EQ(A(service.GetDataDir()), q + "/Data/");
        EXPECT_EQ(A(service.GetConfigDir()), q + "/Data/Config");
        EXPECT_EQ(A(service.GetScriptsDir()), q + "/Data/Config/Scripts");
        EXPECT_EQ(A(service.GetLogDir()), q + "/Logs/");
        for (const char* folder : {"Q", "Q/Data", "Q/Data/Config", "Q/Logs"})
            EXPECT_TRUE(fs::is_directory(m_root.Join(folder))) << folder;
        EXPECT_FALSE(fs::exists(m_root.Join("Q/Data/Config/Scripts"))); // not created here
        // Session programs pass through to the trust file and the scripts.
        for (const char* folder : {"Q/Data", "Q/Data/Config"})
            EXPECT_EQ(fs::status(m_root.Join(folder)).permissions() & fs::perms::all, static_cast<fs::perms>(0711))
                << folder;
    }
}

TEST_F(PropertyServiceTest, ValuesFromTheKey)
{
    plat::RegKey key = ModuleKey();
    SetRegistryWSTR(key, u"DataDir", U(m_root.Join("D")));
    SetRegistryWSTR(key, u"LogDir", U(m_root.Join("L")));
    SetRegistryDWORD(key, u"ListenPort", 5001);
    SetRegistryDWORD(key, u"UDPListenPort", 5601);
    SetRegistryDWORD(key, u"RejectReconnectInterval", 30);
    SetRegistryDWORD(key, u"ReconnectInterval", 60);
    SetRegistryDWORD(key, u"MaxSendDataOffset", 900);
    SetRegistryWSTR(key, u"MaxBrindleOffsetMins", u"15"); // wrong type: default
    CPropertyService service;
    service.Load(u"KestrovaQX");
    EXPECT_EQ(service.GetInstallDir(), u"");
    EXPECT_EQ(A(service.GetDataDir()), m_root.Join("D"));
    EXPECT_EQ(A(service.GetConfigDir()), m_root.Join("D/Config"));
    EXPECT_EQ(A(service.GetLogDir()), m_root.Join("L"));
    EXPECT_EQ(service.GetListenPort(), 5001);
    EXPECT_EQ(service.GetUDPListenPort(), 5601);
    EXPECT_EQ(service.GetRejectReconnectInterval(), 30);
    EXPECT_EQ(service.GetReconnectInterval(), 60);
    EXPECT_EQ(service.GetMaxSendDataOffset(), 900);
    EXPECT_EQ(service.GetMaxBrindleOffsetMins(), 0);
}

TEST_F(PropertyServiceTest, FolderValuesOfAnyTypeUpTo260Characters)
{
    plat::RegKey key = ModuleKey();
    std::u16string longest = U(m_root.Path()) + u"/";
    longest += std::u16string(260 - longest.size(), u'i');
    // Written as REG_EXPAND_SZ: the type is not looked at.
    std::vector<BYTE> bytes;
    for (char16_t c : longest + u'\0') {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    ASSERT_EQ(plat::RegSetValueEx(key, u"InstallDir", REG_EXPAND_SZ, bytes.data(), static_cast<DWORD>(bytes.size())), 0);
    SetRegistryWSTR(key, u"LogDir", longest + u"x");
    CPropertyService service;
    service.Load(u"KestrovaQX");
    EXPECT_EQ(service.GetInstallDir(), longest);
    EXPECT_EQ(service.GetLogDir(), longest + u"/Logs/"); // 261 characters count as missing
}

TEST_F(PropertyServiceTest, WithoutInstallDirTheStateRootIsTheDrive)
{
    ModuleKey();
    CPropertyService service;
    service.Load(u"KestrovaQX");
    EXPECT_EQ(service.GetInstallDir(), u"");
    EXPECT_EQ(A(service.GetDataDir()), m_root.Join("Data/"));
    EXPECT_EQ(A(service.GetLogDir()), m_root.Join("Logs/"));
    EXPECT_TRUE(fs::is_directory(m_root.Join("Data/Config")));
    EXPECT_TRUE(fs::is_directory(m_root.Join("Logs")));
}

TEST_F(PropertyServiceTest, SessionLogsGoToTheUsersApplicationData)
{
    plat::RegKey key = ModuleKey();
    SetRegistryWSTR(key, u"LogDir", U(m_root.Join("ServiceLogs")));
    std::u16string appData;
    ASSERT_EQ(plat::SHGetFolderPath(CSIDL_LOCAL_APPDATA, &appData), S_OK);

    CPropertyService session;
    session.Load(u"KestrovaSession");
    EXPECT_EQ(session.GetLogDir(), appData + u"/Quorlan/Kestrova/Logs/");
    EXPECT_TRUE(fs::is_directory(A(session.GetLogDir())));
    EXPECT_EQ(A(session.GetDataDir()), m_root.Join("Data/")); // the service's key

    testsupport::ScopedLogCapture log;
    plat::ShellInjectFailure(E_FAIL);
    CPropertyService failed;
    failed.Load(u"KestrovaSession");
    EXPECT_EQ(failed.GetLogDir(), u"");
    EXPECT_TRUE(log->Contains("Could not retrieve user application data directory: SHGetFolderPath failed (-2147467259)"));
}

TEST_F(PropertyServiceTest, FolderThatCannotBeCreatedIsLoggedAndLoadGoesOn)
{
    WriteFile(m_root.Join("blocker"), "x");
    plat::RegKey key = ModuleKey();
    SetRegistryWSTR(key, u"DataDir", U(m_root.Join("blocker/Data")));
    SetRegistryDWORD(key, u"ListenPort", 5001);
    testsupport::ScopedLogCapture log;
    CPropertyService service;
    service.Load(u"KestrovaQX");
    EXPECT_TRUE(service.IsLoaded());
    EXPECT_EQ(service.GetListenPort(), 5001);
    EXPECT_TRUE(log->Contains("Could not create directory " + m_root.Join("blocker/Data") + ": (Error 20) "));
}

// --- The unique id ------------------------------------------------------------------

TEST_F(PropertyServiceTest, IdFileIsReadAsItsFirstLine)
{
    const std::pair<std::string, std::u16string> cases[] = {
        {"abc\n", u"abc"},
        {"abc\r\ndef", u"abc"},
        {"{5F0C1C73-8F33-4B0E-9E4E-2A8C1D7E6B11}", u"{5F0C1C73-8F33-4B0E-9E4E-2A8C1D7E6B11}"},
        {std::string(70, 'x'), std::u16string(63, u'x')},
        {"caf\xE9", u"caf\u00E9"}, // the ANSI code page
        {"", u""},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(content);
        CPropertyService service;
        LoadWithDefaults(service);
        WriteFile(IdFile(), content);
        EXPECT_EQ(service.GetUniqueId(), expected);
        fs::remove(IdFile());
        EXPECT_EQ(service.GetUniqueId(), expected); // cached, even when empty
    }
}

TEST_F(PropertyServiceTest, NewIdIsCreatedOnceAndWrittenWithoutLineEnd)
{
    testsupport::ScopedLogCapture log;
    CPropertyService service;
    LoadWithDefaults(service);
    const std::u16string id = service.GetUniqueId();
    EXPECT_TRUE(std::regex_match(A(id), std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
        << A(id);
    EXPECT_EQ(ReadFile(IdFile()), A(id));
    EXPECT_EQ(service.GetUniqueId(), id);
    EXPECT_TRUE(log->Contains("Creating a new unique ID"));
    EXPECT_TRUE(log->Contains("ID is '" + A(id) + "'"));

    CPropertyService later;
    LoadWithDefaults(later);
    EXPECT_EQ(later.GetUniqueId(), id);

    // Another client gets another id.
    fs::remove(IdFile());
    CPropertyService other;
    LoadWithDefaults(other);
    EXPECT_NE(other.GetUniqueId(), id);
}

TEST_F(PropertyServiceTest, NoGuidKeepsUnknownAndWritesNothing)
{
    testsupport::ScopedLogCapture log;
    CPropertyService service;
    LoadWithDefaults(service);
    plat::ComSetGuidRandomSource([](unsigned char*, int) { return 0; });
    EXPECT_EQ(service.GetUniqueId(), u"UNKNOWN");
    plat::ComSetGuidRandomSource(nullptr);
    EXPECT_TRUE(log->Contains("Could not create a new unique ID, error=0x80004005"));
    EXPECT_FALSE(fs::exists(IdFile()));

    const std::u16string id = service.GetUniqueId();
    EXPECT_NE(id, u"UNKNOWN");
    EXPECT_EQ(ReadFile(IdFile()), A(id));
}

TEST_F(PropertyServiceTest, TwoFirstCallsMakeOneId)
{
    CPropertyService service;
    LoadWithDefaults(service);
    std::u16string first, second;
    std::thread a([&] { first = service.GetUniqueId(); });
    std::thread b([&] { second = service.GetUniqueId(); });
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(ReadFile(IdFile()), A(first));
}

TEST_F(PropertyServiceTest, LegacyIdFileIsMovedIn)
{
    plat::RegKey key = ModuleKey();
    SetRegistryWSTR(key, u"InstallDir", U(m_root.Join("Program Files/Quorlan/KestrovaQX")));
    const std::string legacy = m_root.Join("Program Files/Tavelnook/KestrovaQX/kestrova.id");
    WriteFile(legacy, "{LEGACY}");
    CPropertyService service;
    service.Load(u"KestrovaQX");
    EXPECT_EQ(service.GetUniqueId(), u"{LEGACY}");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(ReadFile(m_root.Join("Program Files/Quorlan/KestrovaQX/Data/kestrova.id")), "{LEGACY}");
}

TEST_F(PropertyServiceTest, LegacyPathCountsFromTheDrive)
{
    const std::u16string root = U(m_root.Path());
    EXPECT_EQ(CPropertyService::GetLegacyUniqueIdPath(root + u"/Program Files/Quorlan/KestrovaQX/Data/kestrova.id"),
              root + u"/Program Files/Tavelnook/KestrovaQX/kestrova.id");
    EXPECT_EQ(CPropertyService::GetLegacyUniqueIdPath(root + u"/a/b/c/kestrova.id"),
              root + u"/Tavelnook/KestrovaQX/kestrova.id");
    EXPECT_EQ(CPropertyService::GetLegacyUniqueIdPath(root + u"/Data/kestrova.id"), u""); // never above the root
    EXPECT_EQ(CPropertyService::GetLegacyUniqueIdPath(u"/opt/k/x/Data/kestrova.id"),
              u"/opt/Tavelnook/KestrovaQX/kestrova.id");
    EXPECT_EQ(CPropertyService::GetLegacyUniqueIdPath(u"/k/Data/kestrova.id"), u"");
}

TEST_F(PropertyServiceTest, UnwritableIdFileKeepsUnknownAndRetries)
{
    WriteFile(m_root.Join("blocker"), "x");
    plat::RegKey key = ModuleKey();
    SetRegistryWSTR(key, u"DataDir", U(m_root.Join("blocker/Data")));
    CPropertyService service;
    service.Load(u"KestrovaQX");
    testsupport::ScopedLogCapture log;
    EXPECT_EQ(service.GetUniqueId(), u"UNKNOWN");
    EXPECT_TRUE(log->Contains("Could not write unique id to file " + m_root.Join("blocker/Data/kestrova.id")));
    EXPECT_FALSE(service.SaveUniqueId(u"{SAVED}"));
    EXPECT_EQ(service.GetUniqueId(), u"UNKNOWN");

    fs::remove(m_root.Join("blocker"));
    fs::create_directories(m_root.Join("blocker/Data"));
    const std::u16string id = service.GetUniqueId();
    EXPECT_NE(id, u"UNKNOWN");
    EXPECT_EQ(ReadFile(m_root.Join("blocker/Data/kestrova.id")), A(id));
}

TEST_F(PropertyServiceTest, SaveUniqueIdWritesAndCaches)
{
    CPropertyService service;
    LoadWithDefaults(service);
    WriteFile(IdFile(), "{OLD}");
    EXPECT_EQ(service.GetUniqueId(), u"{OLD}");
    EXPECT_TRUE(service.SaveUniqueId(u"{NEW-\u00E9}"));
    EXPECT_EQ(ReadFile(IdFile()), "{NEW-\xE9}");
    EXPECT_EQ(service.GetUniqueId(), u"{NEW-\u00E9}");

    // What the reader would take differently is refused; nothing changes.
    EXPECT_FALSE(service.SaveUniqueId(std::u16string(64, u'x')));
    EXPECT_FALSE(service.SaveUniqueId(u"a\nb"));
    EXPECT_TRUE(service.SaveUniqueId(std::u16string(63, u'y')));
    EXPECT_EQ(ReadFile(IdFile()), std::string(63, 'y'));
    EXPECT_EQ(fs::status(IdFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PropertyServiceTest, ProcessInstanceLoadsOnce)
{
    plat::RegKey key = ModuleKey(u"Software\\Quorlan\\First");
    SetRegistryDWORD(key, u"ListenPort", 1234);
    CPropertyService& instance = CPropertyService::InitInstance(u"First");
    EXPECT_EQ(&instance, &CPropertyService::GetInstance());
    EXPECT_TRUE(instance.IsLoaded());
    EXPECT_EQ(instance.GetListenPort(), 1234);
    EXPECT_EQ(&CPropertyService::InitInstance(u"KestrovaQX"), &instance);
    EXPECT_EQ(instance.GetRegistryKeyPath(), u"Software\\Quorlan\\First");
}

TEST_F(PropertyServiceTest, LaunchStarterStartsOnlyATrustedStarterAndReapsIt)
{
    plat::RegKey key = ModuleKey();
    SetRegistryWSTR(key, u"InstallDir", U(m_root.Join("Q")));
    CPropertyService service;
    testsupport::ScopedLogCapture log;
    EXPECT_FALSE(service.LaunchStarter()); // not loaded: no install folder
    service.Load(u"KestrovaQX");

    const std::string starter = m_root.Join("Q/bin/KestrovaStarter");
    fs::create_directories(fs::path(starter).parent_path());
    fs::permissions(fs::path(starter).parent_path(), static_cast<fs::perms>(0755));
    EXPECT_FALSE(service.LaunchStarter());
    EXPECT_TRUE(log->Contains("it does not exist"));

    // It leaves a mark beside itself, so the test sees that it ran.
    WriteFile(starter, "#!/bin/sh\ntouch \"$0.ran\"\n");
    fs::permissions(starter, static_cast<fs::perms>(0775));
    EXPECT_FALSE(service.LaunchStarter());
    EXPECT_TRUE(log->Contains("it is writable by group or others"));
    EXPECT_EQ(service.GetChildReaper().Reaped().Value(), 0u);

    fs::permissions(starter, static_cast<fs::perms>(0755));
    ASSERT_TRUE(service.LaunchStarter());
    ASSERT_TRUE(service.GetChildReaper().Reaped().AwaitAtLeast(1, plat::testing::kHangGuard));
    EXPECT_TRUE(fs::exists(starter + ".ran"));
    EXPECT_TRUE(log->Contains("Started " + starter));
}

} // namespace

TEST_F(PropertyServiceTest, HostileIdFileIsReadAsMissingAndNeverFollowed)
{
    const plat::testing::HostileFiles bait;
    for (const plat::testing::Hostile hostileKind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(plat::testing::HostileName(hostileKind));
        bait.Put(IdFile(), hostileKind, CPropertyService::kMaxIdFileBytes);
        testsupport::ScopedLogCapture log;
        CPropertyService service;
        LoadWithDefaults(service);
        const std::u16string id = service.GetUniqueId();
        EXPECT_TRUE(log->Contains("Could not read unique id file " + IdFile() + ": it is "));
        if (hostileKind == plat::testing::Hostile::OverCap) {
            // An oversized file is no id: a new one takes its place.
            EXPECT_NE(id, u"UNKNOWN");
            EXPECT_EQ(ReadFile(IdFile()), A(id));
        } else {
            // What sits there is neither read nor replaced; the id stays unknown.
            EXPECT_EQ(id, u"UNKNOWN");
            EXPECT_TRUE(log->Contains("Could not write unique id to file " + IdFile()));
            EXPECT_TRUE(bait.StillThere(IdFile(), hostileKind, CPropertyService::kMaxIdFileBytes));
        }
        EXPECT_TRUE(bait.OutsideUntouched());
    }
}
