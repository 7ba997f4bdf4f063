// The session object's slots, on a fresh state root with the agent's shared state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/WakeUpDeviceList.h"
#include "kestrovaqx/config/WakeUpSettings.h"
#include "kestrovasession/KestrovaQXSession.h"
#include "kestrovasession/StateChangeQuery.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "zantorix/ZantorixObjects.h"

namespace {

class SessionObjectTest : public ::testing::Test {
protected:
    SessionObjectTest() { CSessionAgentState::Process().Reset(); }
    ~SessionObjectTest() override { CSessionAgentState::Process().Reset(); }

    CSessionAgentState& state = CSessionAgentState::Process();
    testsupport::ScopedStateRoot root;
    CComPtr<CKestrovaQXSession> session = MakeComObject<CKestrovaQXSession>();
};

TEST_F(SessionObjectTest, TheSimpleSlotsAnswerAsTheirTableSays)
{
    EXPECT_EQ(session->NoOpA(), S_OK);
    EXPECT_EQ(session->NoOpB(), S_OK);
    EXPECT_EQ(session->Ping(), S_OK);
    EXPECT_EQ(session->NotImplementedA(), E_NOTIMPL);
    EXPECT_EQ(session->FreeBuffer(nullptr), E_INVALIDARG);
    int x = 0;
    EXPECT_EQ(session->NotImplementedC(nullptr), E_POINTER);
    EXPECT_EQ(session->NotImplementedC(&x), E_NOTIMPL);
    void* out = nullptr;
    EXPECT_EQ(session->NotImplementedB(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(session->NotImplementedB(nullptr, &out), E_NOTIMPL);
    EXPECT_EQ(session->NotImplementedB(session.Get(), &out), E_NOINTERFACE); // not a state-change instance
    EXPECT_EQ(session->GetLastDocumentSaveTime(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(session->GetSavedDocuments(nullptr), E_POINTER);
    EXPECT_EQ(session->GetDocStorePath(nullptr), E_POINTER);
    EXPECT_EQ(session->RestoreSavedDocument(nullptr), E_POINTER);
    EXPECT_EQ(session->SetSessionNotify(nullptr), E_INVALIDARG);
    EXPECT_EQ(session->SetSessionNotify(session.Get()), E_NOINTERFACE);
    EXPECT_FALSE(state.GetNotify());

    EXPECT_EQ(session->SetUsername(BSTR(u"alice")), S_OK);
    EXPECT_EQ(state.GetUserName(), u"alice");
    EXPECT_EQ(session->SetUsername(BSTR()), S_OK); // a null text is empty
    EXPECT_EQ(state.GetUserName(), u"");

    // No hidden window: Quit cannot post.
    EXPECT_EQ(session->Quit(), E_FAIL);

    // The query answers proceed without a window while the session is not
    // active, and when there is no countdown.
    auto query = MakeComObject<CStateChangeQuery>();
    std::int32_t answer = -5;
    EXPECT_EQ(query->QueryChangeState(_STATE_CHANGE_QUERY(0), nullptr), E_POINTER);
    state.sessionActive = false;
    EXPECT_EQ(query->QueryChangeState(_STATE_CHANGE_QUERY(0), &answer), S_OK);
    EXPECT_EQ(answer, 0);
    state.sessionActive = true;
    _STATE_CHANGE_QUERY none(0);
    none.CountdownMinutes = 0;
    answer = -5;
    EXPECT_EQ(query->QueryChangeState(none, &answer), S_OK);
    EXPECT_EQ(answer, 0);
}

TEST_F(SessionObjectTest, TheDocumentStoreSlotsReadTheUsersStore)
{
    std::int32_t found = 7;
    FILETIME time = 9;
    BSTR path;
    EXPECT_EQ(session->GetDocStorePath(&path), S_OK);
    EXPECT_FALSE(path.Str().empty());
    const HRESULT hr = session->GetLastDocumentSaveTime(&found, &time);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(found, 0); // no store yet
    // A store saved after that first answer (an idle suspend's rescue) is the
    // next answer's.
    const std::string store = plat::Utf16ToUtf8(path.Str()) + "/2026-01-01_12.00.00";
    std::filesystem::create_directories(store);
    std::ofstream(store + "/info.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?><DocStore><Guid>d11a5720-fddb-4cc5-a31d-a09b875aea2e</Guid>"
           "<StateChange><When>2026-01-01T12:00:00</When><Type>Standby</Type>"
           "<Guid>4939c9f6-c7a1-4786-bab1-cc352475f66d</Guid></StateChange><Docs/></DocStore>";
    ASSERT_EQ(session->GetLastDocumentSaveTime(&found, &time), S_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(time, plat::FileTimeFromUnixSeconds(1767268800));
    IUnknown* documents = reinterpret_cast<IUnknown*>(1);
    ASSERT_EQ(session->GetSavedDocuments(&documents), S_OK);
    ASSERT_NE(documents, nullptr);
    documents->Release();
}

struct TbniCase {
    const char* name;
    const char* suffix; // after the install folder
    std::int32_t show;
    const char* parameter;
};

// A case prints as its name, so that CTest's test names stay the same from build to build.
void PrintTo(const TbniCase& c, std::ostream* os) { *os << c.name; }

class ShowTbni : public SessionObjectTest, public ::testing::WithParamInterface<TbniCase> {};

TEST_P(ShowTbni, StartsTheProgramOfTheInstallFolderWithItsSwitchThere)
{
    const TbniCase& c = GetParam();
    const std::string install = root.Join("Product");
    std::filesystem::create_directories(install + "/bin");
    const std::string program = install + "/bin/KestrovaQXTBNI";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\necho \"$1 $(pwd)\" > \"" << install << "/ran.part\"\nmv \"" << install << "/ran.part\" \""
               << install << "/ran\"\n";
    }
    ::chmod(program.c_str(), 0755);
    state.collaborators.installDir = [&] { return plat::Utf8ToUtf16(install + c.suffix); };
    const std::uint64_t reaped = state.Reaper().Reaped().Value();
    ASSERT_EQ(session->SetShowTBNI(c.show), S_OK);
    // Reaped when it ends, with no later call to the session object: no zombie
    // is left (the program was this test's only child).
    ASSERT_TRUE(state.Reaper().Reaped().AwaitAtLeast(reaped + 1, plat::testing::kHangGuard));
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::ifstream ran(install + "/ran");
    std::string line;
    std::getline(ran, line);
    EXPECT_EQ(line, std::string(c.parameter) + " " + std::filesystem::canonical(install).string());
}

INSTANTIATE_TEST_SUITE_P(Table, ShowTbni,
                         ::testing::Values(TbniCase{"Show", "", 1, "-install"},
                                           TbniCase{"AnyNonZeroShows", "", -3, "-install"},
                                           TbniCase{"Hide", "", 0, "-uninstall"},
                                           TbniCase{"FolderWithSeparator", "/", 1, "-install"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(SessionObjectTest, AMissingNotificationAreaProgramFailsWithItsLogLine)
{
    testsupport::ScopedLogCapture log;
    state.collaborators.installDir = [&] { return plat::Utf8ToUtf16(root.Join("Empty")); };
    EXPECT_EQ(session->SetShowTBNI(1), E_FAIL);
    EXPECT_TRUE(log->Contains("Could not execute " + root.Join("Empty") + "/bin/KestrovaQXTBNI -install , error=2"));
    EXPECT_EQ(TbniProgramPath(u"/opt/p\\"), u"/opt/p/bin/KestrovaQXTBNI");
}

CWakeUpDevice Device(WakeUpDeviceType type, const char16_t* id, WakeUpDeviceState s)
{
    CWakeUpDevice d;
    d.DeviceType = type;
    d.DeviceId = id;
    d.State = s;
    return d;
}

TEST_F(SessionObjectTest, WakeSettingsReturnTheConfiguredDevicesAndFailWhenOneFailed)
{
    CWakeUpSettings seen;
    bool failOne = false;
    state.collaborators.enforceWake = [&](const CWakeUpSettings& s, CWakeUpDeviceList& list) {
        seen = s;
        list.Add(Device(WakeUpDeviceType::Keyboards, u"KBD", WakeUpDeviceState::Configured));
        list.Add(Device(WakeUpDeviceType::Mice, u"MOUSE", WakeUpDeviceState::Configured));
        list.Add(Device(WakeUpDeviceType::NetworkCards, u"NIC", failOne ? WakeUpDeviceState::Failed
                                                                         : WakeUpDeviceState::Configured));
        list.Add(Device(WakeUpDeviceType::NetworkCards, u"KBD", WakeUpDeviceState::Configured)); // a duplicate id
    };
    auto ids = [](const std::unique_ptr<SAFEARRAY>& array) {
        std::vector<std::u16string> out;
        for (LONG i = 0; i < static_cast<LONG>(array->Count()); ++i) {
            VARIANT v;
            array->GetElement(i, &v);
            out.push_back(v.BstrVal().Str());
        }
        return out;
    };
    std::unique_ptr<SAFEARRAY> array;
    ASSERT_EQ(session->RequestSessionWakeSetting(1, 2, 0, 1, 2, &array), S_OK);
    EXPECT_EQ(seen.WakeByKeyboard, WakeUpChoice::Enable);
    EXPECT_EQ(seen.WakeByMouse, WakeUpChoice::Disable);
    EXPECT_EQ(seen.SetNIC1, WakeUpChoice::NoChange);
    EXPECT_EQ(seen.SetNIC3, WakeUpChoice::Disable);
    EXPECT_EQ(ids(array), (std::vector<std::u16string>{u"KBD", u"MOUSE", u"NIC"}));

    failOne = true;
    array.reset();
    EXPECT_EQ(session->RequestSessionWakeSetting(1, 1, 1, 1, 1, &array), E_FAIL);
    ASSERT_TRUE(array);
    EXPECT_EQ(ids(array), (std::vector<std::u16string>{u"KBD", u"MOUSE"}));

    EXPECT_EQ(session->RequestSessionWakeSetting(3, 1, 1, 1, 1, &array), E_INVALIDARG);
    EXPECT_EQ(session->RequestSessionWakeSetting(1, 1, 1, 1, 1, nullptr), E_POINTER);
}

TEST_F(SessionObjectTest, AMissingRestoreScriptFailsAndRunsNothing)
{
    testsupport::ScopedLogCapture log;
    const std::string scripts = root.Join("Scripts");
    std::filesystem::create_directories(scripts);
    state.collaborators.scriptsDir = [&] { return plat::Utf8ToUtf16(scripts); };
    CInternalSavedDocument record;
    record.SetDocName(u"letter.txt");
    record.SetRestoreScriptName(u"restore.vbs");
    auto document = MakeComObject<CSavedDocument>();
    document->SetRecord(record);
    EXPECT_EQ(session->RestoreSavedDocument(document.Get()), E_FAIL);
    EXPECT_TRUE(log->Contains("Failed to load text of restore script. Name = restore.vbs, Dir = " + scripts));
    EXPECT_TRUE(log->Contains("RestoreSavedDocument called with Document Name = letter.txt"));
}

} // namespace
