#pragma once
// The name and code of the running Windows version, for the service's banner and
// the client's introduction to the server.
#include <cstddef>
#include <cstdint>

// Codes: 0 unknown, 1 Win95, 2 Win95 SP1, 3 Win95 OSR2, 4 Win98, 5 Win98 SP1,
// 6 Win98 SE, 7 WinMe, 101 WinNT 3.51, 102 WinNT 4, 103 Win2000, 104 WinXP,
// 105 Win2003, 106 Windows Vista, 107 Win2008, 201 WinCE.
//
// Sets *code to 0 first. Writes the version text followed by the edition and the
// service-pack words ("WinXP Pro SP 2"), cut to the buffer with its NUL, and
// returns true; returns false, leaving the buffer untouched, when the machine
// does not tell its version.
bool GetWindowsVersionString(char16_t* buffer, std::size_t sizeInChars, std::int32_t* code);
