// Fuzz entry point of the remoting layer's server end: each input is the byte
// stream a peer sends on one connection (framing, RPC messages, parameters),
// written into an in-memory connection that a server runtime serves with the
// test class. Every outcome is an answer, a refusal or a closed connection; a
// crash, a hang or a sanitizer report is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/TestObjects.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

using namespace plat::remote;
using namespace plat::remote::testing;

struct Server {
    Server()
    {
        RegisterTestInterfaces();
        RegisterTestClasses();
        auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
        runtime.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    }
    plat::testing::TempStateRoot root;
    CRemotingRuntime runtime;
    DWORD cookie = 0;
};

Server& TheServer()
{
    static Server server;
    return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Server& server = TheServer();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    server.runtime.ServeConnectedSocket(pair[0]);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(pair[1], data + done, size - done);
        if (n <= 0) break; // the server closed the connection
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);
    char sink[4096];
    while (::read(pair[1], sink, sizeof sink) > 0) {
    } // answers, until the server closes its end
    ::close(pair[1]);
    server.runtime.AwaitNoConnections(std::chrono::seconds(30));
    return 0;
}
