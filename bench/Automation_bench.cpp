// The automation library's searches a save script makes: FindProcessesByWindowTitle
// over 300 processes and 200 windows (target under 20 ms) and GetMenuItemByPath
// three levels deep. The processes are a test table; the windows are records of
// the simulated desktop's table in a temporary state root, removed at exit.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/testsupport/StateRoot.h"
#include "orvandel/OrvandelModule.h"
#include "platform/base/Text.h"
#include "orvandel/Window.h"
#include "platform/com/Apartment.h"
#include "platform/identity/ProcessTable.h"
#include "platform/window/WindowList.h"

namespace {

namespace w = plat::window;

// Ids no real process has, so no pidfd reaches one.
constexpr DWORD kFirstPid = 4000000;

class World {
public:
    static World& Get()
    {
        static World world;
        return world;
    }
    ILogonSession* Session() const { return m_session.Get(); }
    IOSWindow* MenuWindow() const { return m_menuWindow.Get(); }

private:
    World()
    {
        plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        DllRegisterServer();
        RegisterOrvandelClasses();
        auto table = std::make_shared<plat::sec::FakeProcessTable>();
        for (DWORD i = 0; i < 300; ++i) {
            const std::u16string name = u"app" + plat::Utf8ToUtf16(std::to_string(i));
            table->AddProcess(kFirstPid + i, name, plat::sec::TokenInfo{});
            table->SetImagePath(kFirstPid + i, u"/usr/bin/" + name);
        }
        plat::sec::SetProcessTable(table);
        for (DWORD i = 0; i < 200; ++i) {
            w::WindowRecord r;
            r.processId = kFirstPid + i;
            r.className = u"BenchClass";
            r.title = u"Document " + plat::Utf8ToUtf16(std::to_string(i)) + u" - App";
            w::HWND h = 0;
            w::AddWindow(r, &h);
        }
        w::WindowRecord menuWindow;
        menuWindow.processId = kFirstPid;
        menuWindow.className = u"MenuClass";
        menuWindow.title = u"Menus";
        w::MenuItem file;
        file.text = u"&File";
        w::MenuItem exportItem;
        exportItem.text = u"&Export";
        exportItem.items.push_back({10, u"As &Text", false, false, 0, {}});
        exportItem.items.push_back({11, u"As &PDF", false, false, 0, {}});
        file.items.push_back({1, u"&Open", false, false, 0, {}});
        file.items.push_back(exportItem);
        menuWindow.menuItems.push_back({});
        menuWindow.menuItems[0] = file;
        w::HWND handle = 0;
        w::AddWindow(menuWindow, &handle);
        plat::CoCreateInstance(CLSID_LogonSession, nullptr, orvandel::kActivationContext, ILogonSession::kIID,
                               m_session.ReceiveVoid());
        orvandel::COSWindow* impl = nullptr;
        orvandel::CreateLibraryObject(m_menuWindow, &impl);
        if (impl) impl->SetHandle(handle);
    }

    testsupport::ScopedStateRoot m_root;
    CComPtr<ILogonSession> m_session;
    CComPtr<IOSWindow> m_menuWindow;
};

void BM_FindProcessesByWindowTitle(benchmark::State& state)
{
    ILogonSession* session = World::Get().Session();
    ULONG found = 0;
    for (auto _ : state) {
        CComPtr<IProcessCollection> processes;
        if (FAILED(session->FindProcessesByWindowTitle(BSTR(u"Document 150 - App"), plat::MissingArgument(),
                                                       processes.Receive()))) {
            state.SkipWithError("FindProcessesByWindowTitle failed");
            break;
        }
        processes->Count(&found);
    }
    state.counters["found"] = found;
}
BENCHMARK(BM_FindProcessesByWindowTitle)->Unit(benchmark::kMillisecond);

void BM_GetMenuItemByPath(benchmark::State& state)
{
    IOSWindow* window = World::Get().MenuWindow();
    for (auto _ : state) {
        CComPtr<IOSMenuItem> item;
        if (window->GetMenuItemByPath(BSTR(u"File->Export->As Text"), item.Receive()) != S_OK) {
            state.SkipWithError("GetMenuItemByPath failed");
            break;
        }
    }
}
BENCHMARK(BM_GetMenuItemByPath)->Unit(benchmark::kMicrosecond);

} // namespace
