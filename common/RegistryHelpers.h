#pragma once
// Typed registry reads that fall back to a default, typed writes that raise, and
// the service's own key. The key handles are the caller's.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ByteBuffer.h"

#include "common/QuorlanException.h"
#include "platform/registry/Registry.h"

// The value when it is a REG_DWORD of exactly 4 bytes; the default otherwise
// (missing, another type, more or fewer bytes, unreadable).
std::int32_t GetRegistryDWORD(HKEY key, std::u16string_view valueName, std::int32_t defaultValue);
// GetRegistryDWORD with 1 or 0 as the default; true when the result is not 0.
bool GetRegistryBool(HKEY key, std::u16string_view valueName, bool defaultValue);
// A REG_SZ value up to its first NUL (never past its data); the default when the
// value is missing, of another type (REG_EXPAND_SZ included) or unreadable.
std::u16string GetRegistryWSTR(HKEY key, std::u16string_view valueName, const std::u16string& defaultValue);

// Writes; on failure log and raise COSException with the Win32 code.
void SetRegistryDWORD(HKEY key, std::u16string_view valueName, std::int32_t value);
// A REG_SZ with its terminating NUL.
void SetRegistryWSTR(HKEY key, std::u16string_view valueName, std::u16string_view value);
void SetRegistryBool(HKEY key, std::u16string_view valueName, bool value);

// REG_BINARY from a buffer or a pointer and count (a null pointer raises a sanity
// failure, as does a count beyond what a value can hold).
void SetRegistryBinary(HKEY key, std::u16string_view valueName, const CByteBuffer& data);
void SetRegistryBinary(HKEY key, std::u16string_view valueName, const std::uint8_t* data, std::uint64_t count);
// REG_MULTI_SZ: each text and its terminator, then one more terminator (an empty
// list is that one terminator). A text holding a NUL would end the list early and
// raises a sanity failure.
void SetRegistryWSTRList(HKEY key, std::u16string_view valueName, const std::vector<std::u16string>& texts);
// A missing value is a failure too ("RegDeleteValue").
void DeleteRegistryValue(HKEY key, std::u16string_view valueName);
// Empties the buffer, then fills it with a REG_BINARY value: false when the value
// is missing; a value of another type raises a sanity failure; other failures
// raise COSException.
bool GetRegistryBinary(HKEY key, std::u16string_view valueName, CByteBuffer& data);

// HKEY_LOCAL_MACHINE\Software\Quorlan\KestrovaQX, created when missing, opened with
// the access; raises COSException when that fails. The key closes with the object.
plat::RegKey OpenKestrovaQXRegistryKey(REGSAM access);
// The same key opened for reading and never created, as a program of a user's
// session must open it: the registry refuses create and write rights on the
// machine hive to anyone but its owner. The open's Win32 code (ERROR_FILE_NOT_FOUND
// when the key is missing); `key` holds the key only on ERROR_SUCCESS.
LONG OpenKestrovaQXRegistryKeyToRead(plat::RegKey& key);
