#pragma once
// The signer object: the one thing that says whether a script may run. It
// answers for our own signature format (ScriptSignature.h) against the keys of a
// trusted-keys file (TrustedKeys.h); nothing relaxes the check and no key is
// built in.
//
// Creating a signer reads the trusted-keys file then and there, so a changed or
// removed file counts from the next signer on. When the file is missing or
// unsafe there is no signer: creation fails with the HRESULT of ReadTrustFile
// and the thread's error information (plat::GetErrorInfo) says why, so a caller
// that cannot create one runs nothing.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassTable.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/crypto/TrustedKeys.h"

inline constexpr CLSID CLSID_ScriptSigner = MakeGuid("7E48C5CF-72F6-4C84-9F43-B04B87B31243");

struct IScriptSigner : IUnknown {
    static constexpr IID kIID = MakeGuid("97D8B206-3401-4006-B872-F95A679D7CA3");
    using Base = IUnknown;
    // extension: ".vbs" or ".js" (any case); text: the whole script. *good is
    // VARIANT_TRUE only for a good signature of a trusted key. There is never a
    // user interface to show, whatever showUI says. E_POINTER for a null good.
    virtual HRESULT Verify(const BSTR& extension, const BSTR& text, VARIANT_BOOL showUI, VARIANT_BOOL* good) = 0;
    // Why the last Verify of this object answered bad (empty after a good one).
    virtual HRESULT GetRefusalReason(BSTR* reason) = 0;
};

namespace plat::crypto {

// Creates a signer over the trusted-keys file at trustFilePath (UTF-8). Lines of
// the file that were skipped go to *skipped when given.
HRESULT CreateScriptSigner(std::string_view trustFilePath, IScriptSigner** signer,
                           std::vector<SkippedKeyLine>* skipped = nullptr);

// Makes CLSID_ScriptSigner creatable (CoCreateInstance) over the file at
// trustFilePath; each creation reads the file again and hands the lines it
// skipped to onSkippedLine (when set). The cookie revokes the class
// (plat::CoRevokeClass).
HRESULT RegisterScriptSignerClass(std::string trustFilePath,
                                  std::function<void(const SkippedKeyLine&)> onSkippedLine, DWORD* cookie);

} // namespace plat::crypto
