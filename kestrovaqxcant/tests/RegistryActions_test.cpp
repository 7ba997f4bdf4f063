// CARemoveRegistry and CADcomPermRunAs on the registry stand-in, and the runner
// that scripts/install.sh calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kestrovaqxcant/CustomActions.h"
#include "platform/stateroot/TempStateRoot.h"

using namespace kestrovaqxcant;

namespace {

void SetText(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text,
             HKEY root = HKEY_LOCAL_MACHINE)
{
    plat::RegKey key;
    ASSERT_EQ(key.Create(root, keyPath, KEY_ALL_ACCESS), ERROR_SUCCESS);
    std::u16string data(text);
    data.push_back(u'\0');
    ASSERT_EQ(plat::RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size() * 2)),
              ERROR_SUCCESS);
}

void SetDword(std::u16string_view keyPath, std::u16string_view name, DWORD value)
{
    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS), ERROR_SUCCESS);
    const BYTE bytes[4] = {static_cast<BYTE>(value), 0, 0, 0};
    ASSERT_EQ(plat::RegSetValueEx(key, name, REG_DWORD, bytes, 4), ERROR_SUCCESS);
}

std::optional<std::u16string> Text(std::u16string_view keyPath, std::u16string_view name,
                                   HKEY root = HKEY_LOCAL_MACHINE)
{
    plat::RegKey key;
    DWORD type = 0;
    std::vector<BYTE> bytes;
    if (key.Open(root, keyPath, KEY_READ) != ERROR_SUCCESS ||
        plat::RegQueryValueBytes(key, name, &type, &bytes) != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

bool HasValue(std::u16string_view keyPath, std::u16string_view name)
{
    plat::RegKey key;
    DWORD type = 0;
    std::vector<BYTE> bytes;
    return key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_READ) == ERROR_SUCCESS &&
           plat::RegQueryValueBytes(key, name, &type, &bytes) == ERROR_SUCCESS;
}

const std::u16string kService(kServiceKey);

TEST(RemoveRegistry, OnlyAVersionBefore3LosesItsOldSettings)
{
    const struct {
        std::optional<std::u16string> version;
        bool deletes;
    } cases[] = {
        {u"2.1", true}, {u"2", true}, {u"0.9.1", true}, {u"3.0", false}, {u"10.0", false},
        {u"x.1", false}, {u"", false}, {u".1", false}, {u" 2.1", false}, {u"99999999999.1", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? std::string(c.version->begin(), c.version->end()) : "(missing)");
        plat::testing::TempStateRoot root;
        if (c.version) SetText(kService, u"version", *c.version);
        // "EnableArchive" and the whole "AppProtSettings" key are missing: skipped.
        for (const char16_t* name : {u"Enabled", u"SendLogsToServer", u"EnableUserActivity", u"EnableHourlyDetail",
                                     u"MonitorId"})
            SetDword(kService + u"\\MonitorSettings", name, 1);
        SetDword(kService + u"\\Profile", u"Enabled", 1);
        SetText(kService + u"\\Profile", u"BrindleXML", u"<ClientConfiguration/>");

        InstallerSession session(std::nullopt);
        EXPECT_EQ(CARemoveRegistry(session), ERROR_SUCCESS);
        for (const char16_t* name : {u"Enabled", u"SendLogsToServer", u"EnableUserActivity", u"EnableHourlyDetail"})
            EXPECT_EQ(HasValue(kService + u"\\MonitorSettings", name), !c.deletes);
        EXPECT_EQ(HasValue(kService + u"\\Profile", u"Enabled"), !c.deletes);
        // What is not on the list stays in every case.
        EXPECT_TRUE(HasValue(kService + u"\\MonitorSettings", u"MonitorId"));
        EXPECT_TRUE(HasValue(kService + u"\\Profile", u"BrindleXML"));
        EXPECT_EQ(session.Output().empty(), !c.deletes) << session.Output();
    }
    // Without the service key there is nothing to do.
    plat::testing::TempStateRoot root;
    InstallerSession session(std::nullopt);
    EXPECT_EQ(CARemoveRegistry(session), ERROR_SUCCESS);
}

struct RunResult {
    int status;
    std::string out, err;
};

RunResult RunProgram(const std::vector<std::string>& args)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = RunCustomActionProgram(args, out, err);
    const auto read = [](std::FILE* f) {
        std::string text;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
        std::fclose(f);
        return text;
    };
    RunResult result{status, read(out), ""};
    result.err = read(err);
    return result;
}

TEST(Runner, RunsTheActionAndReportsItsResult)
{
    plat::testing::TempStateRoot root;
    const std::u16string appId = u"APPID\\" + std::u16string(kAgentAppId);

    // Before the agent registered itself, its AppID key is missing.
    RunResult r = RunProgram({"CADcomPermRunAs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not open AppID registry key\nCADcomPermRunAs returned 1\n");
    EXPECT_FALSE(Text(appId, u"RunAs", HKEY_CLASSES_ROOT));

    SetText(appId, u"", u"KestrovaSession", HKEY_CLASSES_ROOT);
    r = RunProgram({"CADcomPermRunAs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "CADcomPermRunAs returned 0\n");
    EXPECT_EQ(Text(appId, u"RunAs", HKEY_CLASSES_ROOT), u"INTERACTIVE USER");

    // 1603 does not fit an exit status: any failure is 1.
    r = RunProgram({"CAInstallCert"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "CustomActionData is not set\nCAInstallCert returned 1603\n");
    EXPECT_EQ(RunProgram({"CARemoveRegistry"}).out, "CARemoveRegistry returned 0\n");
}

TEST(Runner, AMalformedCommandLineGetsTheUsage)
{
    plat::testing::TempStateRoot root;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"Frob"}, {"cainstallcert", "/x"}, {"CARemoveRegistry", "a", "b"}}) {
        const RunResult r = RunProgram(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("usage: kestrovaqxcant <action>", 0), 0u) << r.err;
    }
}

} // namespace
