#pragma once
// Another process's window on a test's display, seen from outside as a person
// sees it: a top-level window found by its title, its pixels read from the X
// server, and a wait that wakes on the server's reports (a window mapped, moved
// or drawn again: the DAMAGE extension), so a test awaits what a program shows
// without sleeping. The picture is compared with a reference PNG as
// Screenshot.h compares, and the environment fixes it the same way.
#include <chrono>
#include <memory>
#include <string>

#include "common/testsupport/gui/Screenshot.h"

namespace testsupport {

class DisplayWatch {
public:
    // display: ":<number>", as XvfbServer gives it.
    explicit DisplayWatch(const std::string& display);
    ~DisplayWatch();
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

    // Empty when the display is open and reports damage; else why not.
    const std::string& Problem() const { return m_problem; }

    // Waits until the mapped top-level window titled `title` looks like the
    // reference (every new picture of it is written to actualPng and compared,
    // differences written to outputFolder as CompareScreenshot writes them), or
    // the bound has passed. The last comparison: not same, with what differed,
    // after the bound; "no window" when none was ever shown.
    ScreenshotComparison AwaitWindowLike(const std::string& title, const std::string& referencePng,
                                         const std::string& actualPng, const std::string& outputFolder,
                                         std::chrono::milliseconds bound);

    // Waits until a top-level window titled `title` is mapped; false after the bound.
    bool AwaitShown(const std::string& title, std::chrono::milliseconds bound);

private:
    // Until the server reports something of any window (true), or the deadline.
    bool AwaitEvent(std::chrono::steady_clock::time_point deadline);

    struct State;
    std::unique_ptr<State> m_state;
    std::string m_problem;
};

} // namespace testsupport
