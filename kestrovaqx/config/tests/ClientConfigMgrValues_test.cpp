#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/CryptoHelper.h"
#include "common/PropertyService.h"
#include "common/QuorlanException.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"

using testsupport::ScopedLogCapture;

namespace {

class ClientConfigMgrValuesTest : public ::testing::Test {
protected:
    ClientConfigMgrValuesTest()
    {
        EXPECT_EQ(m_service.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
        m_properties.Load(u"KestrovaQX");
        ClientConfigMgrCollaborators c;
        c.properties = &m_properties;
        c.reloadLogSettings = [] {};
        c.loginUser = [] { return std::u16string(); };
        m_mgr = std::make_unique<CClientConfigMgr>(c);
    }

    void SetRaw(std::u16string_view name, DWORD type, std::vector<BYTE> bytes)
    {
        ASSERT_EQ(plat::RegSetValueEx(m_service, name, type, bytes.data(), static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    std::int32_t StoredThreshold() { return GetRegistryDWORD(m_service, u"AdaptiveThreshold", -1); }

    testsupport::ScopedStateRoot m_root;
    ScopedLogCapture m_capture;
    plat::RegKey m_service;
    CPropertyService m_properties;
    std::unique_ptr<CClientConfigMgr> m_mgr;
};

} // namespace

TEST_F(ClientConfigMgrValuesTest, EachValueReadsFreshWithItsDefault)
{
    // What each reader gives, as text, so one table covers every type.
    struct Value {
        std::u16string name;
        std::function<std::string(CClientConfigMgr&)> read;
        std::string absent;
        std::function<void(HKEY)> set;
        std::string present;
    };
    auto dword = [](std::u16string_view name, std::int32_t v) {
        return [name = std::u16string(name), v](HKEY key) { SetRegistryDWORD(key, name, v); };
    };
    auto text = [](std::u16string_view name, std::u16string v) {
        return [name = std::u16string(name), v](HKEY key) { SetRegistryWSTR(key, name, v); };
    };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    const std::vector<Value> values = {
        {u"EnableAdaptiveProfiles", [&](CClientConfigMgr& m) { return b(m.GetAdaptiveEnabled()); }, "false",
         dword(u"EnableAdaptiveProfiles", 1), "true"},
        {u"TurnOnDisplayOnWake", [&](CClientConfigMgr& m) { return b(m.GetTurnOnDisplayOnWake()); }, "false",
         dword(u"TurnOnDisplayOnWake", 2), "true"},
        {u"AdaptiveThreshold", [](CClientConfigMgr& m) { return std::to_string(m.GetAdaptiveThreshold()); },
         std::to_string(0.8f), dword(u"AdaptiveThreshold", 650), std::to_string(0.65f)},
        {u"PreventNarcolepsy", [&](CClientConfigMgr& m) { return b(m.GetPreventNarcolepsy()); }, "false",
         dword(u"PreventNarcolepsy", 1), "true"},
        {u"PreventNarcolepsyDefaultMinutes",
         [](CClientConfigMgr& m) { return std::to_string(m.GetDefaultNarcolepsyDurationSeconds()); }, "30",
         dword(u"PreventNarcolepsyDefaultMinutes", 45), "45"},
        {u"ConfigSource", [](CClientConfigMgr& m) { return std::to_string(m.GetConfigSourceFromRegistry()); }, "0",
         dword(u"ConfigSource", 1), "1"},
        {u"PreferredGroup", [](CClientConfigMgr& m) { return ToUtf8(m.GetPreferredGroup()); }, "",
         text(u"PreferredGroup", u"Floor 3"), "Floor 3"},
        {u"MeasuredPowerExtension", [](CClientConfigMgr& m) { return ToUtf8(m.GetMeasuredPowerExtensionPath()); }, "",
         text(u"MeasuredPowerExtension", u"/opt/fennrow/libpoll.so"), "/opt/fennrow/libpoll.so"},
        {u"OverrideBrindle", [&](CClientConfigMgr&) { return b(ReadOverrideBrindleFlag()); }, "false",
         [](HKEY) { WriteOverrideBrindleFlag(true); }, "true"},
        {u"PreKestrovaSchemeID", [](CClientConfigMgr&) { return ToUtf8(ReadPreKestrovaSchemeId()); }, "",
         [](HKEY) { WritePreKestrovaSchemeId(u"381b4222-f694-41f0-9685-ff5bb260df2e"); },
         "381b4222-f694-41f0-9685-ff5bb260df2e"},
    };
    for (const auto& v : values) {
        SCOPED_TRACE(ToUtf8(v.name));
        EXPECT_EQ(v.read(*m_mgr), v.absent);
        v.set(m_service);
        EXPECT_EQ(v.read(*m_mgr), v.present);
        ASSERT_EQ(plat::RegDeleteValue(m_service, v.name), ERROR_SUCCESS);
        EXPECT_EQ(v.read(*m_mgr), v.absent);
    }
}

TEST_F(ClientConfigMgrValuesTest, ConfigSourceOfOtherTypesAndValues)
{
    SetRaw(u"ConfigSource", REG_BINARY, {1, 0, 0, 0});
    EXPECT_EQ(m_mgr->GetConfigSourceFromRegistry(), 1);
    SetRaw(u"ConfigSource", REG_DWORD, {1, 0});
    EXPECT_EQ(m_mgr->GetConfigSourceFromRegistry(), 0);
    EXPECT_TRUE(m_capture->Contains("Could not load the configuration source from the registry.  Defaulting to server"));
    SetRegistryDWORD(m_service, u"ConfigSource", 2);
    EXPECT_EQ(m_mgr->GetConfigSourceFromRegistry(), 0);
    EXPECT_TRUE(m_capture->Contains("Unrecognized configuration source of 2 in the registry.  Defaulting to server"));
}

TEST_F(ClientConfigMgrValuesTest, LongTextsCountAsAbsentAndAMissingKeyKeepsTheLastRead)
{
    SetRegistryWSTR(m_service, u"PreferredGroup", std::u16string(32, u'g'));
    EXPECT_EQ(m_mgr->GetPreferredGroup(), std::u16string(32, u'g'));
    SetRegistryWSTR(m_service, u"PreferredGroup", std::u16string(40, u'g'));
    EXPECT_EQ(m_mgr->GetPreferredGroup(), u"");
    EXPECT_TRUE(m_capture->Contains("CClientConfigMgr::GetPreferredGroup() -> There is no preferred group"));
    SetRegistryWSTR(m_service, u"MeasuredPowerExtension", std::u16string(261, u'p'));
    EXPECT_EQ(m_mgr->GetMeasuredPowerExtensionPath(), u"");

    SetRegistryWSTR(m_service, u"PreferredGroup", u"Lab");
    EXPECT_EQ(m_mgr->GetPreferredGroup(), u"Lab");
    m_service.Reset();
    ASSERT_EQ(plat::RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX"), ERROR_SUCCESS);
    EXPECT_EQ(m_mgr->GetPreferredGroup(), u"Lab");
}

TEST_F(ClientConfigMgrValuesTest, AdaptiveThresholdIsWrittenInTruncatedThousandths)
{
    const struct {
        float given;
        std::int32_t stored;
    } cases[] = {
        {0.8f, 800}, {0.7999f, 799}, {0.0f, 0}, {1.5f, 1500}, {-0.25f, 0}, {1e12f, 2147483647},
        {std::numeric_limits<float>::infinity(), 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        m_mgr->SetAdaptiveThreshold(c.given);
        EXPECT_EQ(StoredThreshold(), c.stored);
    }
    SetRegistryDWORD(m_service, u"AdaptiveThreshold", 800);
    EXPECT_FLOAT_EQ(m_mgr->GetAdaptiveThreshold(), 0.8f);

    // Not a number is refused and nothing is written.
    EXPECT_THROW(m_mgr->SetAdaptiveThreshold(std::nanf("")), CQuorlanException);
    EXPECT_EQ(StoredThreshold(), 800);
    // A failed write raises.
    plat::RegInjectFailure(plat::RegOp::Set, ERROR_ACCESS_DENIED);
    EXPECT_THROW(m_mgr->SetAdaptiveThreshold(0.5f), COSException);
    plat::RegClearInjectedFailures();
    EXPECT_EQ(StoredThreshold(), 800);
}

TEST_F(ClientConfigMgrValuesTest, ScriptsAreStoredUnderTheirHashInUtf8AndReplaced)
{
    const std::u16string name = u"Save \u00c4rger/../..\\x";
    const std::string folder = ToUtf8(m_properties.GetScriptsDir());
    std::filesystem::remove_all(folder);
    m_mgr->SaveScript(name, u"WScript.Echo(\"Gr\u00fc\u00dfe \u20ac\");");

    const std::u16string fileName = CCryptoHelper().HashString(name);
    ASSERT_GE(fileName.size(), 20u);
    ASSERT_LE(fileName.size(), 40u);
    const std::string path = folder + "/" + ToUtf8(fileName);
    auto read = [&] {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    };
    EXPECT_EQ(read(), "WScript.Echo(\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\");");
    // Session programs read the scripts; only their owner writes them.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    m_mgr->SaveScript(name, u"second");
    EXPECT_EQ(read(), "second");
    // The folder holds that one file and nothing left over.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(ClientConfigMgrValuesTest, ScriptsNeedAKnownScriptsFolder)
{
    CPropertyService unloaded;
    ClientConfigMgrCollaborators c;
    c.properties = &unloaded;
    c.reloadLogSettings = [] {};
    CClientConfigMgr mgr(c);
    EXPECT_THROW(mgr.SaveScript(u"a", u"b"), CQuorlanException);
}
