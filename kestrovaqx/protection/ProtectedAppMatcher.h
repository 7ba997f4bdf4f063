#pragma once
// What decides, during a search for running protected applications, whether a
// process or a window belongs to one.
class CProcessInfo;
class CWindowInfo;

class IProtectedAppMatcher {
public:
    virtual bool IsMatchingProcess(const CProcessInfo& process) = 0;
    virtual bool IsMatchingWindow(const CWindowInfo& window) = 0;

protected:
    virtual ~IProtectedAppMatcher() = default;
};
