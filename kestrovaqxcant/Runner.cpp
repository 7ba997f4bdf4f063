#include <cstring>

#include "kestrovaqxcant/CustomActions.h"

namespace kestrovaqxcant {
namespace {

struct NamedAction {
    const char* name;
    CustomAction action;
};
constexpr NamedAction kActions[] = {
    {"CAStopClientProcesses", CAStopClientProcesses},
    {"CADcomPermRunAs", CADcomPermRunAs},
    {"CAInstallCert", CAInstallCert},
    {"CARemoveRegistry", CARemoveRegistry},
};

constexpr const char* kUsage =
    "usage: kestrovaqxcant <action> [CustomActionData]\n"
    "  actions: CAStopClientProcesses, CADcomPermRunAs, CAInstallCert <certificate folder>, CARemoveRegistry\n";

} // namespace

CustomAction FindCustomAction(std::string_view name)
{
    for (const NamedAction& entry : kActions) {
        if (name == entry.name) return entry.action;
    }
    return nullptr;
}

int RunCustomActionProgram(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    const CustomAction action = args.empty() ? nullptr : FindCustomAction(args[0]);
    if (action == nullptr || args.size() > 2) {
        std::fputs(kUsage, err);
        return 2;
    }
    InstallerSession session(args.size() == 2 ? std::optional<std::string>(args[1]) : std::nullopt, out);
    const UINT result = action(session);
    // Some actions' diagnostics end without a line break; the result line must
    // still start a line of its own.
    if (!session.Output().empty() && session.Output().back() != '\n') std::fputc('\n', out);
    std::fprintf(out, "%s returned %u\n", args[0].c_str(), result);
    std::fflush(out);
    return result == ERROR_SUCCESS ? 0 : 1;
}

} // namespace kestrovaqxcant
