#pragma once
// Interfaces and objects of the remoting tests and benchmark: a served object that
// counts what it is asked, and a callback for nested calls.
#include <atomic>
#include <string>
#include <vector>

#include "platform/base/AwaitableCounter.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassTable.h"
#include "platform/com/Unknown.h"

struct ITestCallback;

struct ITestObject : IUnknown {
    static constexpr IID kIID = MakeGuid("6F0E2B51-3C4D-4E8A-9B17-2A5C8D1E4F60");
    using Base = IUnknown;
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT Echo(const BSTR& text, BSTR* out) = 0;
    virtual HRESULT EchoGuid(REFGUID guid, GUID* out) = 0;
    // Returns once the time passed or the caller gave up (S_FALSE then).
    virtual HRESULT Wait(DWORD milliseconds) = 0;
    // Calls back: callback->Invoke(this, depth); levels is its answer plus one.
    virtual HRESULT Nest(ITestCallback* callback, LONG depth, LONG* levels) = 0;
    virtual HRESULT GetChild(ITestObject** child) = 0;
    // Whether other is this very object.
    virtual HRESULT IsSelf(IUnknown* other, BOOL* same) = 0;
    // The call context of this call.
    virtual HRESULT Caller(DWORD* uid, DWORD* gid, LONG* pid, BOOL* admin) = 0;
    virtual HRESULT Blob(const std::vector<BYTE>& bytes, DWORD* size) = 0;
    // Sends a chain of that many structs, each nested in the one before;
    // counted: how many the server found.
    virtual HRESULT Chain(LONG links, LONG* counted) = 0;
};

struct ITestCallback : IUnknown {
    static constexpr IID kIID = MakeGuid("6F0E2B52-3C4D-4E8A-9B17-2A5C8D1E4F60");
    using Base = IUnknown;
    // depth 0: levels 0; otherwise target->Nest(this, depth - 1).
    virtual HRESULT Invoke(ITestObject* target, LONG depth, LONG* levels) = 0;
};

namespace plat::remote::testing {

inline constexpr CLSID CLSID_TestObject = MakeGuid("6F0E2B53-3C4D-4E8A-9B17-2A5C8D1E4F60");
inline constexpr GUID APPID_TestServer = MakeGuid("6F0E2B54-3C4D-4E8A-9B17-2A5C8D1E4F60");
inline constexpr CLSID CLSID_Unserved = MakeGuid("6F0E2B55-3C4D-4E8A-9B17-2A5C8D1E4F60");

// Registers the proxies and stubs of both interfaces (once is enough).
void RegisterTestInterfaces();

// What the served objects of a process were asked.
struct TestServerState {
    std::atomic<long> calls{0};
    std::atomic<long> live{0};
    plat::AwaitableCounter created;
    plat::AwaitableCounter destroyed;
    plat::AwaitableCounter waitsStarted;
    plat::AwaitableCounter waitsCancelled;
    // When set, a byte 'w' is written there as each Wait begins (for a test in
    // another process).
    std::atomic<int> waitNoticeFd{-1};
    // While held, each Blob waits (its bytes still in flight) until released,
    // all at once or one by one.
    void HoldBlobs(bool hold);
    void ReleaseOneBlob();
    plat::AwaitableCounter blobsHeld;
};
TestServerState& ServerState();

class CTestObject final : public CUnknownImpl<ITestObject> {
public:
    CTestObject();
    ~CTestObject() override;
    HRESULT Add(LONG a, LONG b, LONG* sum) override;
    HRESULT Echo(const BSTR& text, BSTR* out) override;
    HRESULT EchoGuid(REFGUID guid, GUID* out) override;
    HRESULT Wait(DWORD milliseconds) override;
    HRESULT Nest(ITestCallback* callback, LONG depth, LONG* levels) override;
    HRESULT GetChild(ITestObject** child) override;
    HRESULT IsSelf(IUnknown* other, BOOL* same) override;
    HRESULT Caller(DWORD* uid, DWORD* gid, LONG* pid, BOOL* admin) override;
    HRESULT Blob(const std::vector<BYTE>& bytes, DWORD* size) override;
    HRESULT Chain(LONG links, LONG* counted) override;
};

class CTestCallback final : public CUnknownImpl<ITestCallback> {
public:
    HRESULT Invoke(ITestObject* target, LONG depth, LONG* levels) override;
};

// Writes HKCR\CLSID\{CLSID_TestObject}\AppID (and the unserved class's) into the
// state root's hive.
void RegisterTestClasses();

// The socket a server of the test class listens on, in the state root.
std::string TestServerSocketPath();

} // namespace plat::remote::testing
