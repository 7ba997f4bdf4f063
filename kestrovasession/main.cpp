// KestrovaSession: the session agent. The service starts it in each user's
// session, as that user.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/IntlHelper/CultureHelper.h"
#include "common/LoggerManager.h"
#include "common/WindowsVersion.h"
#include "common/remoting/RemotingLogSink.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovasession/KestrovaSessionModule.h"
#include "kestrovasession/SessionAgentState.h"
#include "kestrovasession/StateChangeDlg.h"
#include "kestrovasession/view/StateChangeGtkView.h"
#include "platform/base/PlatformLog.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/identity/ConsoleSession.h"

int main(int argc, char** argv)
{
    plat::sec::SetProcessTable(std::make_shared<plat::sec::MachineProcessTable>());
    // The agent runs for the whole session: a change of its log configuration
    // takes effect while it runs. Its folder only lets the session's user pass,
    // so the file itself is watched.
    CLoggerManager::InitInstance(ModuleKestrovaSession, true);
    InstallRemotingLogSink();
    // The platform layer's lines (a display whose input is not read, a refused
    // hook module) belong in the agent's log: its standard streams go nowhere.
    plat::SetPlatformLogSink(qxlog::LogPlatformLine);
    CCultureHelper::InitInstance();
    char16_t version[128] = u"unknown";
    std::int32_t code = 0;
    GetWindowsVersionString(version, std::size(version), &code);
    LogGlobal(qxlog::Warn(), u"KestrovaSession.exe {0:%s} Logging Started [ {1:%s} ]", std::u16string(u"5.0.0.274"),
              std::u16string(version));
    if (FAILED(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;

    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(plat::Utf8ToUtf16(argv[i]));

    RegisterServiceInterfaces();
    RegisterStateChangeInterfaces();
    RegisterKestrovaQXSessionInterface();
    // The service is reached over the remoting layer. Its end (after the loop)
    // closes the connection, and with it every reference the service held to this
    // agent's objects, before they are destroyed.
    std::optional<plat::remote::CRemotingRuntime> runtime;
    runtime.emplace();
    runtime->MakeDefault();
    // The countdown dialog shows on the session's display too when it has one;
    // GTK runs on a thread of its own, opened at the first dialog.
    CAgentGuiThread gui;
    StateChangeDlgEnvironment dialog;
    dialog.makeViews = [&gui] { return MakeAgentDialogViews(gui); };
    CKestrovaSessionModule::Options options;
    options.stateChangeDialog = StateChangeDlgEnvironment::WithDefaults(std::move(dialog));
    int exitCode = 0;
    {
        CKestrovaSessionModule module(std::move(options));
        if (module.ParseCommandLine(arguments, &exitCode)) exitCode = module.Run();
        module.Unload();
        // After a log-off the session's notification-area program ends before
        // the agent does: those still running once the bound has passed are ended.
        CSessionAgentState::Process().Tray().AwaitInstancesEnded();
        CSessionAgentState::Process().Tray().Stop();
        runtime.reset();
    }
    plat::CoUninitialize();
    return exitCode;
}
