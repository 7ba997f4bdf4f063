#pragma once
// Cancelling a blocking call from another thread: while a scope is in place, the
// calls the thread makes that may block (a sent window message, a pause of the
// automation library) also wait for the scope's descriptor and give up once it
// becomes readable. A script engine puts its interrupt's descriptor here while a
// script runs, so a host call in progress ends when the script is stopped.
namespace plat {

// The calling thread's cancel descriptor (readable once cancelled); -1 for none.
int CurrentCancelDescriptor() noexcept;
// Whether the calling thread's work has been cancelled (its descriptor is readable).
bool IsCurrentCallCancelled() noexcept;

// Makes `fd` the calling thread's cancel descriptor until the scope ends (the
// previous one comes back). The descriptor stays the caller's.
class CCancelScope {
public:
    explicit CCancelScope(int fd) noexcept;
    ~CCancelScope();
    CCancelScope(const CCancelScope&) = delete;
    CCancelScope& operator=(const CCancelScope&) = delete;

private:
    int m_previous;
};

} // namespace plat
