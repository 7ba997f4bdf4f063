#pragma once
// The installation's fixed properties: its folders, the network values the
// installer put in the registry, the product version and the client's unique id.
// One instance per process, loaded once for the program's module name.
//
// On this platform "the root of the current drive" is the state root: folders
// that would default to \Data\ or \Logs\ there become $KESTROVA_ROOT/Data/ and
// $KESTROVA_ROOT/Logs/, and so do the id file's and the legacy id file's places.
#include <cstdint>
#include <mutex>
#include <string>

#include "common/ChildReaper.h"
#include "common/QXLog.h"
#include "platform/registry/Registry.h"

struct ClientVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t revision = 0;
    std::uint8_t spare = 0; // left as it was by GetVersion
    std::int32_t build = 0;
};

class CPropertyService {
    QX_CLASS_LOGGER("LogHelp.CPropertyService")

public:
    // Loads the process's instance for the module unless it is loaded already.
    static CPropertyService& InitInstance(const std::u16string& moduleName);
    // The process's instance, loaded or not.
    static CPropertyService& GetInstance();

    // The process has its own through GetInstance; tests make others.
    CPropertyService();
    virtual ~CPropertyService();
    CPropertyService(const CPropertyService&) = delete;
    CPropertyService& operator=(const CPropertyService&) = delete;

    // Reads the module's registry key and creates the folders. Never throws.
    void Load(const std::u16string& moduleName);
    bool IsLoaded() const { return m_loaded; }

    const std::u16string& GetInstallDir() const { return m_installDir; }
    const std::u16string& GetDataDir() const { return m_dataDir; }
    const std::u16string& GetLogDir() const { return m_logDir; }
    std::u16string GetScriptsDir() const { return m_scriptsDir; }
    std::u16string GetConfigDir() const { return m_configDir; }
    // Below HKEY_LOCAL_MACHINE, e.g. Software\Quorlan\KestrovaQX.
    const std::u16string& GetRegistryKeyPath() const { return m_registryKeyPath; }

    std::int32_t GetListenPort() const { return m_listenPort; }
    std::int32_t GetUDPListenPort() const { return m_udpListenPort; }
    std::int32_t GetRejectReconnectInterval() const { return m_rejectReconnectInterval; }
    std::int32_t GetReconnectInterval() const { return m_reconnectInterval; }
    std::int32_t GetMaxSendDataOffset() const { return m_maxSendDataOffset; }
    std::int32_t GetMaxBrindleOffsetMins() const { return m_maxBrindleOffsetMins; }

    // 5, 0, 0, 274.
    void GetVersion(ClientVersion& version) const;

    // The identifier of the clipboard format "Kestrova Storage Format" (0 when it
    // could not be registered).
    std::uint32_t GetClipboardFormat() const { return m_clipboardFormat; }

    // The id file holds one id on one line; room is left for a line end and what
    // an editor may add. A larger file is no id file and reads as a missing one.
    static constexpr std::uint64_t kMaxIdFileBytes = 1024;

    // The client's id: cached, else read from "kestrova.id" in the data folder
    // (moving a legacy file there first), else a new GUID written to that file.
    // "UNKNOWN" while the file can be neither read nor written. Never throws. The
    // file is read through the checked open: a link, anything but a regular file
    // or a file over kMaxIdFileBytes is logged and read as missing (and a link or
    // a non-regular file is then not replaced either; see WriteFileAtomically).
    std::u16string GetUniqueId();
    // Writes the id file and caches the id; false when the file cannot be written
    // or the id would not read back as it is (longer than 63 bytes in the ANSI
    // code page, or holding a line end).
    bool SaveUniqueId(const std::u16string& id);

    // Starts "<install folder>/bin/KestrovaStarter" with no arguments and no shell,
    // once the file passed the trusted-file check; it runs on its own and is reaped
    // when it ends. True when it was started; a refusal or failure is logged.
    bool LaunchStarter();
    const CChildReaper& GetChildReaper() const { return m_children; }

    // Where an earlier release kept the id file: the id file's path cut before its
    // fourth separator from the end, followed by /Tavelnook/KestrovaQX/kestrova.id;
    // empty when the path has fewer than four separators. A path below the state
    // root is counted from the state root, as a Windows path from its drive.
    static std::u16string GetLegacyUniqueIdPath(const std::u16string& idFilePath);

private:
    std::u16string ReadFolderValue(HKEY key, std::u16string_view valueName) const;
    void CreateFolder(const std::u16string& folder, unsigned mode = 0700) const;
    std::u16string IdFilePath() const;
    bool ReadIdFile(const std::string& path);
    bool WriteIdFile(const std::u16string& id);

    bool m_loaded = false;
    std::u16string m_module;
    std::u16string m_installDir;
    std::u16string m_dataDir;
    std::u16string m_logDir;
    std::u16string m_scriptsDir;
    std::u16string m_configDir;
    std::int32_t m_listenPort = 0;
    std::int32_t m_udpListenPort = 0;
    std::int32_t m_rejectReconnectInterval = 1;
    std::int32_t m_reconnectInterval = 1;
    std::int32_t m_maxSendDataOffset = 300;
    std::int32_t m_maxBrindleOffsetMins = 0;
    std::u16string m_registryKeyPath;
    std::uint32_t m_clipboardFormat = 0;
    std::u16string m_uniqueId = u"UNKNOWN";
    // Last member: it joins its thread before the rest goes.
    CChildReaper m_children;
    // Serialises GetUniqueId and SaveUniqueId, so two first calls make one id.
    std::recursive_mutex m_idLock;
};
