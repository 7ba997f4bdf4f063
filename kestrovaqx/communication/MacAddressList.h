#pragma once
// The Ethernet hardware addresses of the machine as its SNMP agent lists them.
#include <cstddef>
#include <string>

// Writes up to maxCount addresses into buffer (bufferSize bytes, always
// NUL-terminated; a longer list is cut), each as six upper-case hexadecimal bytes
// joined by byteSeparator (null: ":"), the addresses joined by listSeparator
// (null: ","). Returns how many Ethernet addresses there are, those beyond
// maxCount counted too; 0, with the buffer untouched, when the agent cannot be
// asked.
int GetMacAddressList(char* buffer, std::size_t bufferSize, int maxCount, const char* byteSeparator,
                      const char* listSeparator);

// The MAC text of the platform description: the first Ethernet address, asked
// for once per process. An empty answer is not kept, so the next call asks again.
std::string GetPlatformMacText();
// For tests: forget the kept text.
void ResetPlatformMacTextForTesting();
