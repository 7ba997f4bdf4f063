#pragma once
// An operation that a runner (AsyncRunner.h) starts on a thread of its own, and
// the listener that the runner tells, on that thread, once the operation ended.
#include "platform/base/WinTypes.h"

class IAsyncOp {
public:
    virtual ~IAsyncOp() = default;
    virtual HRESULT Run() = 0;
};

class IAsyncRunnerListener {
public:
    // Called whatever the operation's Run did, also when it raised.
    virtual void OnAsyncRunnerComplete() = 0;
    virtual ~IAsyncRunnerListener() = default;
};
