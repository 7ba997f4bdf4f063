#pragma once
// What a kplat command run in a test gave: its exit status and both streams.
// One definition for every test file of the folder (they share one compiler run).
#include <string>

namespace tooltest {

struct Result {
    int status;
    std::string out;
    std::string err;
};

} // namespace tooltest
