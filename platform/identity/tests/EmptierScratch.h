#pragma once
// For the emptier's tests: a scratch folder of the test's own, and chains of
// folders deeper than any path reaches.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/files/UniqueFd.h"
#include "platform/identity/FolderEmptier.h"

namespace plat::sec::testing {

// A fresh folder (0700) under the temporary folder, removed with all it holds
// when the object goes. Its chains are too deep for a removal by path: the
// emptier itself takes them.
class EmptierScratch {
public:
    EmptierScratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-emptier-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~EmptierScratch()
    {
        const plat::files::UniqueFd fd(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.Get() >= 0) plat::sec::EmptyFolderBeneath(fd.Get());
        ::rmdir(m_path.c_str());
    }
    EmptierScratch(const EmptierScratch&) = delete;
    EmptierScratch& operator=(const EmptierScratch&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Makes `depth` folders named `name` in `folder`, each in the one before.
inline void MakeChain(const std::filesystem::path& folder, std::size_t depth, const std::string& name)
{
    plat::files::UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t level = 0; level < depth && at.Get() >= 0; ++level) {
        if (::mkdirat(at.Get(), name.c_str(), 0700) != 0) throw std::runtime_error("mkdirat failed");
        at = plat::files::UniqueFd(::openat(at.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (at.Get() < 0) throw std::runtime_error("openat failed");
}

} // namespace plat::sec::testing
