#include "platform/tool/ToolStatus.h"

namespace plat::tool {

int UsageError(std::ostream& err, const std::string& why, const char* usageText)
{
    err << "ERROR: " << why << "\n" << usageText;
    return kUsage;
}

} // namespace plat::tool
