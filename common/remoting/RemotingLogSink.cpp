#include "common/remoting/RemotingLogSink.h"

#include "common/QXLog.h"
#include "common/StringHelpers.h"
#include "platform/com/remote/RemotingRuntime.h"

void InstallRemotingLogSink()
{
    plat::remote::SetRemotingLogSink([](plat::remote::RemotingLogLevel level, const std::string& line) {
        log4cxx::LevelPtr mapped = qxlog::Info();
        if (level == plat::remote::RemotingLogLevel::Warning) mapped = qxlog::Warn();
        if (level == plat::remote::RemotingLogLevel::Error) mapped = qxlog::Error();
        qxlog::Log(qxlog::ResolveLogger(plat::remote::kRemotingLoggerName), mapped, u"{0:%s}", FromUtf8(line));
    });
}

void InstallRemotingStreamSink(std::string program, std::ostream& stream)
{
    plat::remote::SetRemotingLogSink(
        [program = std::move(program), &stream](plat::remote::RemotingLogLevel level, const std::string& line) {
            if (level == plat::remote::RemotingLogLevel::Info) return;
            stream << program << ": " << line << "\n";
            stream.flush();
        });
}

void RemoveRemotingLogSink()
{
    plat::remote::SetRemotingLogSink(nullptr);
}
