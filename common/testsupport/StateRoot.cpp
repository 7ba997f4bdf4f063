#include "common/testsupport/StateRoot.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace testsupport {

ScopedStateRoot::ScopedStateRoot()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // As the machine's root is: other users pass through to what the table lets them read.
    ::chmod(pattern.c_str(), 0711);
    m_path = pattern;
    if (const char* old = std::getenv("KESTROVA_ROOT")) {
        m_hadOldValue = true;
        m_oldValue = old;
    }
    ::setenv("KESTROVA_ROOT", m_path.c_str(), 1);
}

ScopedStateRoot::~ScopedStateRoot()
{
    if (m_hadOldValue)
        ::setenv("KESTROVA_ROOT", m_oldValue.c_str(), 1);
    else
        ::unsetenv("KESTROVA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

} // namespace testsupport
