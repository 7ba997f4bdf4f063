#pragma once
// What the system's version says about the power calls it offers. Both raise an
// OS error naming "GetVersionEx" when the version cannot be read.
namespace WindowsUtilities {
bool IsWindowsNTKernel();
bool IsWindows98();
} // namespace WindowsUtilities
