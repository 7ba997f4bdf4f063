// Calls between two runtimes of this process over a real Unix socket (the layer's
// whole path: hand-off queue, loop thread, worker pool, blocked caller), against
// plain Cap'n Proto from one kj loop to another as the reference. Each reports
// its median (p50_us) besides the mean. Run the release build.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "platform/com/remote/RemoteCore.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/TestObjects.capnp.h"
#include "platform/com/remote/testsupport/TestObjects.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

using namespace plat::remote;
using namespace plat::remote::testing;
using Clock = std::chrono::steady_clock;

// A served test class and a client runtime with an object of it.
struct Pair {
    Pair()
    {
        RegisterTestInterfaces();
        RegisterTestClasses();
        auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
        server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        client.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid());
    }
    plat::testing::TempStateRoot root;
    CRemotingRuntime server;
    CRemotingRuntime client;
    DWORD cookie = 0;
    CComPtr<ITestObject> object;
};

template <class Call>
void Timed(benchmark::State& state, Call call)
{
    std::vector<double> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        if (FAILED(call())) {
            state.SkipWithError("the call failed");
            return;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (samples.empty()) return;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
}

void BM_RemotingEmptyCall(benchmark::State& state)
{
    Pair pair;
    LONG sum = 0;
    Timed(state, [&] { return pair.object->Add(1, 2, &sum); });
}
BENCHMARK(BM_RemotingEmptyCall)->UseRealTime();

void BM_RemotingNestedCallback(benchmark::State& state)
{
    Pair pair;
    auto callback = MakeComObject<CTestCallback>();
    LONG levels = 0;
    // The server calls back into this process once per call.
    Timed(state, [&] { return pair.object->Nest(callback.Get(), 0, &levels); });
}
BENCHMARK(BM_RemotingNestedCallback)->UseRealTime();

// One argument of this many bytes a call, on one connection.
void Argument(benchmark::State& state, std::size_t bytesPerCall)
{
    Pair pair;
    const std::vector<BYTE> bytes(bytesPerCall, 0x5A);
    DWORD size = 0;
    Timed(state, [&] { return pair.object->Blob(bytes, &size); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_RemotingArgument64KiB(benchmark::State& state)
{
    Argument(state, 64u << 10);
}
BENCHMARK(BM_RemotingArgument64KiB)->UseRealTime();

// A message large enough to have its words in a mapping of their own.
void BM_RemotingArgument1MiB(benchmark::State& state)
{
    Argument(state, 1u << 20);
}
BENCHMARK(BM_RemotingArgument1MiB)->UseRealTime();

// The reference: the same request from one kj loop to a server on another
// thread's loop, answered there.
class CAdder final : public testwire::TestObject::Server {
protected:
    kj::Promise<void> add(AddContext context) override
    {
        auto params = context.getParams();
        auto results = context.getResults();
        results.setHr(S_OK);
        results.setSum(params.getA() + params.getB());
        return kj::READY_NOW;
    }
};

void BM_CapnpLoopToLoopReference(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread server([fd = fds[0]] {
        auto io = kj::setupAsyncIo();
        auto stream = io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::SERVER);
        auto rpc = capnp::makeRpcServer(network, testwire::TestObject::Client(kj::heap<CAdder>()));
        network.onDisconnect().wait(io.waitScope);
    });
    {
        auto io = kj::setupAsyncIo();
        auto stream = io.lowLevelProvider->wrapSocketFd(fds[1], kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::CLIENT);
        auto rpc = capnp::makeRpcClient(network);
        capnp::MallocMessageBuilder message(8);
        auto vat = message.initRoot<capnp::rpc::twoparty::VatId>();
        vat.setSide(capnp::rpc::twoparty::Side::SERVER);
        auto object = rpc.bootstrap(vat).castAs<testwire::TestObject>();
        Timed(state, [&] {
            auto request = object.addRequest();
            request.setA(1);
            request.setB(2);
            return static_cast<HRESULT>(request.send().wait(io.waitScope).getHr());
        });
    }
    server.join();
}
BENCHMARK(BM_CapnpLoopToLoopReference)->UseRealTime();

} // namespace
