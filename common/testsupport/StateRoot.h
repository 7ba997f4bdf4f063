#pragma once
// A fresh, empty state root for one test: a temporary folder that $KESTROVA_ROOT
// points at while the object lives, removed afterwards, once every process still
// running with it as its $KESTROVA_ROOT (the test's simulated machine) is ended.
// A root that cannot be removed fails the test.
#include <string>

namespace testsupport {

class ScopedStateRoot {
public:
    ScopedStateRoot();
    ~ScopedStateRoot();
    ScopedStateRoot(const ScopedStateRoot&) = delete;
    ScopedStateRoot& operator=(const ScopedStateRoot&) = delete;

    const std::string& Path() const { return m_path; }
    std::string Join(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
    std::string m_oldValue;
    bool m_hadOldValue = false;
};

} // namespace testsupport
