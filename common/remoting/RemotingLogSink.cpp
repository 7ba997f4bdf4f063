#include "common/remoting/RemotingLogSink.h"

#include "common/QXLog.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemotingRuntime.h"

namespace {

bool CallerOfThread(uid_t* uid) noexcept
{
    try {
        plat::RemoteCallContext context;
        if (FAILED(plat::CoGetCallContext(&context)) || context.IsAdministrator()) return false;
        *uid = context.uid;
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

void InstallRemotingLogSink()
{
    plat::remote::SetRemotingLogSink([](plat::remote::RemotingLogLevel level, const std::string& line) {
        log4cxx::LevelPtr mapped = qxlog::Info();
        if (level == plat::remote::RemotingLogLevel::Warning) mapped = qxlog::Warn();
        if (level == plat::remote::RemotingLogLevel::Error) mapped = qxlog::Error();
        // Bounded where it was made.
        qxlog::LogText(qxlog::ResolveLogger(plat::remote::kRemotingLoggerName), mapped, FromUtf8(line));
    });
    qxlog::SetLineOwner(CallerOfThread);
}

void InstallRemotingStreamSink(std::string program, std::ostream& stream)
{
    plat::remote::SetRemotingLogSink(
        [program = std::move(program), &stream](plat::remote::RemotingLogLevel level, const std::string& line) {
            if (level == plat::remote::RemotingLogLevel::Info) return;
            stream << program << ": " << plat::EscapeControlCharacters(line) << "\n";
            stream.flush();
        });
}

void RemoveRemotingLogSink()
{
    plat::remote::SetRemotingLogSink(nullptr);
    qxlog::SetLineOwner(nullptr);
}
