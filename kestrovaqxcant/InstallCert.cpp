// CAInstallCert: the package's script-signing certificates become trusted keys.
// On Windows they go to the machine's "TrustedPublisher" store; here the client
// trusts the keys of "ScriptSigningKeys.txt", so each certificate's Ed25519 key is
// added there. A certificate is trusted as a signer of scripts that run with the
// service's rights, so the folder and each file must pass the trusted-file check,
// and one bad certificate fails the whole action with nothing added.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "kestrovaqxcant/CustomActions.h"
#include "kestrovaqxcant/RegistryText.h"
#include "platform/base/Text.h"
#include "platform/crypto/Certificate.h"
#include "platform/crypto/TrustedKeys.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/TrustedFile.h"
#include "platform/files/UniqueFd.h"

namespace kestrovaqxcant {
namespace {

bool EndsWithCer(const std::string& name)
{
    // As the search for "*.cer" finds them: in any case.
    return name.size() > 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".cer") == 0;
}

// ERROR_SUCCESS and the names of the certificate files, sorted; the search's
// error (ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND), or ERROR_INSTALL_FAILURE for
// a folder others could put a certificate in.
UINT FindCertificates(InstallerSession& session, const std::string& folder, std::vector<std::string>& names)
{
    plat::files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            session.Print("No certificate folder %s (%u)\n", folder.c_str(), ERROR_PATH_NOT_FOUND);
            return ERROR_PATH_NOT_FOUND;
        }
        session.Print("Certificate folder %s cannot be used: %s\n", folder.c_str(),
                      plat::Utf16ToUtf8(plat::SystemMessageText(plat::Win32FromErrno(err))).c_str());
        return ERROR_INSTALL_FAILURE;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
        session.Print("Certificate folder %s refused: it must be owned by root and writable by its owner only\n",
                      folder.c_str());
        return ERROR_INSTALL_FAILURE;
    }
    DIR* dir = ::fdopendir(::dup(fd.Get()));
    if (dir == nullptr) {
        session.Print("Certificate folder %s cannot be read\n", folder.c_str());
        return ERROR_INSTALL_FAILURE;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (EndsWithCer(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        session.Print("No certificate file (*.cer) in %s (%u)\n", folder.c_str(), ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

// The whole of an open, checked file, at most maxBytes; false when it is larger or
// cannot be read.
bool ReadAll(int fd, std::uint64_t size, std::uint64_t maxBytes, std::string& bytes)
{
    if (size > maxBytes) return false;
    bytes.assign(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

UINT CAInstallCert(InstallerSession& session)
{
    const std::optional<std::string>& data = session.CustomActionData();
    if (!data || data->empty()) {
        session.Print("CustomActionData is not set\n");
        return ERROR_INSTALL_FAILURE;
    }
    std::string folder = *data;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

    std::vector<std::string> names;
    if (const UINT found = FindCertificates(session, folder, names); found != ERROR_SUCCESS) return found;

    std::vector<plat::crypto::PublicKey> keys;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const plat::files::TrustedFile file = plat::files::TrustedFile::Open(path);
        if (!file.Trusted()) {
            session.Print("Certificate %s refused: %s\n", path.c_str(), plat::Utf16ToUtf8(file.Reason()).c_str());
            return ERROR_INSTALL_FAILURE;
        }
        std::string bytes;
        std::string why = "it cannot be read or is too large";
        std::optional<plat::crypto::PublicKey> key;
        if (ReadAll(file.Descriptor(), file.Size(), plat::crypto::kMaxCertificateBytes, bytes))
            key = plat::crypto::Ed25519KeyOfCertificate(bytes, &why);
        if (!key) {
            session.Print("Certificate %s cannot be used: %s\n", path.c_str(), why.c_str());
            return ERROR_INSTALL_FAILURE;
        }
        keys.push_back(*key);
    }

    const std::string dataDir = ServiceKeyText(u"DataDir");
    if (dataDir.empty()) {
        session.Print("The service key has no DataDir: no configuration folder for the trusted keys\n");
        return ERROR_INSTALL_FAILURE;
    }
    const std::string trustPath =
        dataDir + (dataDir.back() == '/' ? "" : "/") + "Config/" + plat::crypto::kTrustFileName;
    std::string content;
    {
        const plat::files::TrustedFile file = plat::files::TrustedFile::Open(trustPath);
        const bool missing = file.Fault() == plat::files::TrustFault::Missing;
        if (!missing &&
            (!file.Trusted() || !ReadAll(file.Descriptor(), file.Size(), plat::crypto::kMaxTrustFileBytes, content))) {
            const std::string why =
                file.Trusted() ? "it cannot be read or is too large" : plat::Utf16ToUtf8(file.Reason());
            session.Print("Trust file %s cannot be used: %s\n", trustPath.c_str(), why.c_str());
            return ERROR_INSTALL_FAILURE;
        }
    }
    // A key already listed stays as it is: the store's "replace existing".
    const plat::crypto::TrustedKeys trusted = plat::crypto::TrustedKeys::Parse(content);
    std::set<std::string> listed;
    std::string added;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string id = plat::crypto::KeyIdOf(keys[i]);
        if (trusted.Find(id) != nullptr || !listed.insert(id).second) {
            session.Print("Key %s of %s/%s is trusted already\n", id.c_str(), folder.c_str(), names[i].c_str());
            continue;
        }
        added += plat::crypto::TrustFileLine(keys[i]) + "\n";
        session.Print("Trusted key %s of %s/%s\n", id.c_str(), folder.c_str(), names[i].c_str());
    }
    if (added.empty()) return ERROR_SUCCESS;
    if (!content.empty() && content.back() != '\n') content += '\n';
    const char* step = nullptr;
    if (const DWORD rc = plat::files::WriteAtomically(trustPath, content + added, 0644, &step)) {
        session.Print("Trust file %s cannot be written (%s): %s\n", trustPath.c_str(), step ? step : "",
                      plat::Utf16ToUtf8(plat::SystemMessageText(rc)).c_str());
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}

} // namespace kestrovaqxcant
