#include "platform/tool/ScriptCommand.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/ErrorInfo.h"
#include "platform/crypto/Certificate.h"
#include "platform/crypto/Ed25519.h"
#include "platform/crypto/ScriptSignature.h"
#include "platform/crypto/ScriptSigner.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/tool/ToolStatus.h"

namespace plat::tool {
namespace {

const char* const kUsageText =
    "usage: kplat script keygen <private-key-file>\n"
    "       kplat script sign <private-key-file> <script.vbs|script.js>\n"
    "       kplat script verify <trust-file> <script.vbs|script.js>\n"
    "       kplat script cert <private-key-file> <file.cer>\n";

// A PEM private key is a few hundred bytes.
constexpr std::uint64_t kMaxKeyFileBytes = 64 * 1024;

int Usage(std::ostream& err, const std::string& why) { return UsageError(err, why, kUsageText); }

int Failure(std::ostream& err, const std::string& what, const std::u16string& why)
{
    err << "ERROR: " << what << ": " << Utf16ToUtf8(why) << "\n";
    return kFailed;
}

// The private key stays in memory only as long as it is needed.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string text) : m_text(std::move(text)) {}
    ~Secret() { OPENSSL_cleanse(m_text.data(), m_text.size()); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    std::string& Text() noexcept { return m_text; }

private:
    std::string m_text;
};

// The extension that names the script's language, from its file name.
std::u16string ExtensionOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return Utf8ToUtf16(path.substr(dot));
}

struct ScriptFile {
    std::u16string text;
    mode_t mode = 0;
};

std::optional<ScriptFile> ReadScript(const std::string& path, std::ostream& err)
{
    files::CheckedFile file = files::CheckedFile::OpenForRead(path, crypto::kMaxScriptBytes);
    std::string bytes;
    if (file.Ok()) file.ReadAll(bytes);
    struct stat st {};
    if (!file.Ok() || ::fstat(file.Descriptor(), &st) != 0) {
        Failure(err, "cannot read " + path, file.Ok() ? u"it cannot be examined" : file.Reason());
        return std::nullopt;
    }
    return ScriptFile{Utf8ToUtf16(bytes), static_cast<mode_t>(st.st_mode & 07777)};
}

int KeyGen(const std::string& keyPath, std::ostream& out, std::ostream& err)
{
    const crypto::SigningKey key = crypto::SigningKey::Generate();
    Secret pem(key.Pem());
    // O_EXCL: an existing key (or anything else in its place) is never replaced.
    files::CheckedFile file =
        files::CheckedFile::OpenForWrite(keyPath, O_CREAT | O_EXCL, 0600, kMaxKeyFileBytes);
    if (!file.Ok()) return Failure(err, "cannot create " + keyPath, file.Reason());
    const std::string& bytes = pem.Text();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.Descriptor(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done < bytes.size() || ::fsync(file.Descriptor()) != 0) {
        const DWORD code = Win32FromErrno(errno);
        ::unlink(keyPath.c_str());
        return Failure(err, "cannot write " + keyPath, SystemMessageText(code));
    }
    out << crypto::TrustFileLine(key.Public()) << "\n";
    return kOk;
}

std::optional<crypto::SigningKey> ReadKey(const std::string& keyPath, std::ostream& err)
{
    Secret pem;
    {
        files::CheckedFile file = files::CheckedFile::OpenForRead(keyPath, kMaxKeyFileBytes);
        if (!file.Ok() || file.ReadAll(pem.Text()) != ERROR_SUCCESS) {
            Failure(err, "cannot read " + keyPath, file.Ok() ? SystemMessageText(file.Error()) : file.Reason());
            return std::nullopt;
        }
    }
    std::string why;
    std::optional<crypto::SigningKey> key = crypto::SigningKey::FromPem(pem.Text(), &why);
    if (!key) Failure(err, "cannot use " + keyPath, Utf8ToUtf16(why));
    return key;
}

int Sign(const std::string& keyPath, const std::string& scriptPath, std::ostream& out, std::ostream& err)
{
    const std::optional<crypto::SigningKey> key = ReadKey(keyPath, err);
    if (!key) return kFailed;

    const std::optional<ScriptFile> script = ReadScript(scriptPath, err);
    if (!script) return kFailed;
    std::u16string refusal;
    const std::optional<std::string> signedText =
        crypto::SignScriptText(*key, ExtensionOf(scriptPath), script->text, &refusal);
    if (!signedText) return Failure(err, "cannot sign " + scriptPath, refusal);
    if (const DWORD rc = files::WriteAtomically(scriptPath, *signedText, script->mode))
        return Failure(err, "cannot write " + scriptPath, SystemMessageText(rc));
    out << "Signed " << scriptPath << " with key " << crypto::KeyIdOf(key->Public()) << "\n";
    return kOk;
}

// The certificate a package ships so that the installer trusts the key
// (kestrovaqxcant's CAInstallCert); readable by all, as the key is public.
int Cert(const std::string& keyPath, const std::string& certPath, std::ostream& out, std::ostream& err)
{
    const std::optional<crypto::SigningKey> key = ReadKey(keyPath, err);
    if (!key) return kFailed;
    std::u16string refusal;
    if (files::CheckPlainFileOrAbsent(certPath, &refusal) != ERROR_SUCCESS)
        return Failure(err, "cannot write " + certPath, refusal);
    if (const DWORD rc = files::WriteAtomically(certPath, crypto::SelfSignedCertificate(*key), 0644))
        return Failure(err, "cannot write " + certPath, SystemMessageText(rc));
    out << "Wrote " << certPath << " for key " << crypto::KeyIdOf(key->Public()) << "\n";
    return kOk;
}

int Verify(const std::string& trustPath, const std::string& scriptPath, std::ostream& out, std::ostream& err)
{
    CComPtr<IScriptSigner> signer;
    std::vector<crypto::SkippedKeyLine> skipped;
    const HRESULT hr = crypto::CreateScriptSigner(trustPath, signer.Receive(), &skipped);
    for (const crypto::SkippedKeyLine& line : skipped) {
        err << "WARNING: " << trustPath << " line " << line.line << " skipped: " << Utf16ToUtf8(line.reason) << "\n";
    }
    if (FAILED(hr)) {
        CComPtr<IErrorInfo> info;
        BSTR description;
        if (plat::GetErrorInfo(0, info.Receive()) == S_OK) info->GetDescription(&description);
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        err << "ERROR: " << Utf16ToUtf8(description.View()) << " (" << code << ")\n";
        return kFailed;
    }
    const std::optional<ScriptFile> script = ReadScript(scriptPath, err);
    if (!script) return kFailed;
    VARIANT_BOOL good = VARIANT_FALSE;
    BSTR reason;
    if (FAILED(signer->Verify(BSTR(ExtensionOf(scriptPath)), BSTR(script->text), VARIANT_FALSE, &good)) ||
        good != VARIANT_TRUE) {
        signer->GetRefusalReason(&reason);
        return Failure(err, scriptPath + " is not accepted", reason.Str());
    }
    out << scriptPath << ": good signature\n";
    return kOk;
}

} // namespace

int RunScriptCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const std::size_t n = args.size();
    const std::string command = n == 0 ? std::string() : args[0];
    for (std::size_t i = 1; i < n; ++i) {
        if (args[i].empty()) return Usage(err, "Empty file name");
    }
    try {
        if (command == "keygen" && n == 2) return KeyGen(args[1], out, err);
        if (command == "sign" && n == 3) return Sign(args[1], args[2], out, err);
        if (command == "verify" && n == 3) return Verify(args[1], args[2], out, err);
        if (command == "cert" && n == 3) return Cert(args[1], args[2], out, err);
    } catch (const std::exception& e) {
        err << "ERROR: " << e.what() << "\n";
        return kFailed;
    }
    return Usage(err, "Unknown or incomplete command");
}

} // namespace plat::tool
