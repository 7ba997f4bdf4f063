#pragma once
// SHA-1 of a text, written in the short hexadecimal form that names the files of
// the scripts folder.
#include <string>
#include <string_view>
#include <vector>

struct evp_md_st;
struct evp_md_ctx_st;

class CCryptoHelper {
public:
    // Raises COSException ("CryptAcquireContext") when SHA-1 is not available.
    CCryptoHelper();
    virtual ~CCryptoHelper();
    CCryptoHelper(const CCryptoHelper&) = delete;
    CCryptoHelper& operator=(const CCryptoHelper&) = delete;

    // SHA-1 over the text's UTF-16LE code units (no NUL), each of the 20 digest
    // bytes in lower-case hexadecimal without a leading zero ("a" for 0x0A), so 20
    // to 40 characters: the names script files already carry. Raises COSException
    // naming the failed step.
    std::u16string HashString(std::u16string_view text);

private:
    evp_md_st* m_provider = nullptr;
    evp_md_ctx_st* m_hash = nullptr;
    std::vector<unsigned char> m_value;
};
