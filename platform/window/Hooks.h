#pragma once
// Registered window messages and message hooks of the simulated desktop.
//
// RegisterWindowMessageW: one table of names per session, as Windows keeps one
// per window station: "messages.txt" beside the session's window table. Ids
// start at 0xC000 and are the same in every process of the session; names are
// compared without regard to case.
//
// SetWindowsHookExW(WH_GETMESSAGE, proc, module, 0) records a global hook in the
// caller's session ("hooks.txt" beside the window table): the module's real path
// (from dladdr) and the procedure's offset in it. Only the session's user (the
// owner of its folder) writes that table. Every process of the session that
// takes a message (GetMessageW, or PeekMessageW with PM_REMOVE) loads each
// hooked module once and calls the hooks in order before it returns the message;
// a module whose hook was removed goes at the process's next message. A pump
// learns of a change from a generation number in "hooks.gen", mapped once, so it
// reads no file per message. Linux has no message hooks: the chain is the
// simulation, the loading (dlopen) is real.
//
// What a process loads runs as its own code, so a pump runs only the hooks of a
// table in its own session that its own user wrote, and loads a module only when
// the trusted-file check (platform/files TrustedFile) accepts the file and its
// folder. A refused or unloadable module, or a damaged table, is logged once by
// the process (platform/base PlatformLog) and skipped; the message is delivered all the same. The hooks of
// a process that ended are not run, and leave the table at its next change.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/Messages.h"

namespace plat::window {

inline constexpr int WH_GETMESSAGE = 3;
inline constexpr int HC_ACTION = 0;

using HHOOK = std::uintptr_t;
// A loaded module: the address it is mapped at (dladdr's dli_fbase).
using HINSTANCE = void*;
// For WH_GETMESSAGE: wParam PM_REMOVE or PM_NOREMOVE, lParam the MSG*.
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);

// The message id for the name (0xC000 to 0xFFFF); 0 with ERROR_INVALID_PARAMETER
// for no name or one over 255 units, ERROR_NOT_ENOUGH_MEMORY when the session's
// table is full, ERROR_INVALID_DATA when it is damaged, or the table's own error.
UINT RegisterWindowMessageW(const char16_t* name);

// A global hook (threadId 0) of the procedure in `module`. 0 on failure:
// ERROR_INVALID_HOOK_FILTER for a kind other than WH_GETMESSAGE,
// ERROR_INVALID_FILTER_PROC without a procedure, ERROR_HOOK_NEEDS_HMOD without a
// module, ERROR_MOD_NOT_FOUND for a procedure that is not in the module,
// ERROR_INVALID_PARAMETER for a thread's own hook (not simulated),
// ERROR_ACCESS_DENIED when this process's user is not the session's.
HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
// Removes a hook this process set; ERROR_INVALID_HOOK_HANDLE for any other.
bool UnhookWindowsHookEx(HHOOK hook);
// The pump calls each hook of the chain itself, so there is nothing to pass on.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

namespace detail {

struct HookRecord {
    HHOOK handle = 0;
    int type = 0;
    DWORD processId = 0;
    std::uint64_t processStart = 0;
    std::uint64_t offset = 0;
    std::string modulePath;
    bool operator==(const HookRecord&) const = default;
};

// The table: a header line "KestrovaHooks<TAB>1", "next<TAB><handle>", then one
// line a hook: handle, kind, process id, process start, offset (0x...), path,
// separated by tabs. ERROR_INVALID_DATA for anything else.
DWORD ParseHookTable(std::string_view text, std::vector<HookRecord>* hooks, HHOOK* next);
// The hooks of this process's desktop (none without a table).
DWORD ReadHookTable(std::vector<HookRecord>* hooks);

// The hooks a pump runs: those of the table in `folder` (a full path), kept
// loaded between messages and brought up to date when the generation changes.
class HookChain {
public:
    explicit HookChain(std::string folder);
    ~HookChain();
    HookChain(const HookChain&) = delete;
    HookChain& operator=(const HookChain&) = delete;
    void Run(MSG* msg, bool removed);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace detail

} // namespace plat::window
