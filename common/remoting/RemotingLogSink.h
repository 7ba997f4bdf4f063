#pragma once
// Where a program's remoting lines go (platform/com/remote): each program that
// calls across processes installs one sink in its logging set-up. The layer
// itself bounds the lines a peer can cause (a few a minute per uid, in the
// process's PeerLineLimiter when one is installed).
#include <ostream>
#include <string>

// Into the log: the logger "Platform.Remoting" at the line's level, escaped as
// every logged value is. It also names, for the log, the uid whose call a
// thread serves (qxlog::SetLineOwner): a line logged while serving a call of a
// user other than root and this process's own is charged to that user. Call
// after CLoggerManager::InitInstance.
void InstallRemotingLogSink();

// For a program without a log file (kqxctl, the status window): warnings and
// errors onto the stream, each line after the program's name, its control
// characters escaped. The stream must outlive the sink; RemoveRemotingLogSink
// before it goes.
void InstallRemotingStreamSink(std::string program, std::ostream& stream);

void RemoveRemotingLogSink();
