#pragma once
// For tests inside platform/ (which cannot use common/testsupport): a fresh empty
// state root that $KESTROVA_ROOT points at while the object lives.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <string>

namespace plat::testing {

class TempStateRoot {
public:
    TempStateRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-plat-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // As the machine's root is: other users pass through to what the table lets them read.
        ::chmod(pattern.c_str(), 0711);
        m_path = pattern;
        if (const char* old = std::getenv("KESTROVA_ROOT")) {
            m_hadOld = true;
            m_old = old;
        }
        ::setenv("KESTROVA_ROOT", m_path.c_str(), 1);
    }
    ~TempStateRoot()
    {
        if (m_hadOld)
            ::setenv("KESTROVA_ROOT", m_old.c_str(), 1);
        else
            ::unsetenv("KESTROVA_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempStateRoot(const TempStateRoot&) = delete;
    TempStateRoot& operator=(const TempStateRoot&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_old;
    bool m_hadOld = false;
};

} // namespace plat::testing
