#pragma once
// The library's application object: set up once, at the first call of one of the
// library's entry points, on the sheet's thread. It holds the one page, counts
// the library's objects (shell extensions, class-factory locks and the pages a
// sheet holds) for DllCanUnloadNow, and registers the library.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/com/ShellExt.h"
#include "vrexproperties/PwrCfgPropPage.h"

inline constexpr char16_t kPwrCfgProgId[] = u"VREXPROPERTIES.PWRCFGSHLEXT";
// The page's log file, "VrexProperties.log", in its user's log folder.
inline constexpr char16_t kVrexLogName[] = u"VrexProperties";
inline constexpr char16_t kPwrCfgExtensionName[] = u"KestrovaQX PowerCfg Shell Extension";
inline constexpr char16_t kApprovedKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
inline constexpr char16_t kPowerHandlersKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Controls Folder\\Power\\shellex\\PropertySheetHandlers";

class CVrexPropertiesApp {
public:
    static CVrexPropertiesApp& Get();

    // Logging, the culture helper with the library's strings, the page. Runs
    // once; later calls (from any thread) wait for the first and do nothing.
    // Returns true.
    bool InitInstance();
    // Deletes the page.
    void ExitInstance();

    // Null before InitInstance.
    CPwrCfgPropPage* Page() { return m_page.get(); }
    // Counts an object of the library up or down.
    static void LockModule(bool lock);
    static UINT ObjectCount();

    // The entry points' work. libraryPath: the library's file, for InProcServer32.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
    HRESULT CanUnloadNow();
    HRESULT RegisterServer(const std::u16string& libraryPath);
    HRESULT UnregisterServer();

private:
    void SetUp();

    std::once_flag m_initialized;
    std::unique_ptr<CPwrCfgPropPage> m_page;
};
