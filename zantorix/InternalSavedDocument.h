#pragma once
// One document saved into a document store: what it is called, where it came
// from, where its copy lies, the application and scripts that belong to it, and
// whether it has been recovered.
#include <cstdint>
#include <string>

#include "zantorix/DocumentScript.h"

struct ISavedDocument;

enum TEMP_DOCUMENT_STATUS : std::int32_t {
    TEMP_DOCUMENT_NOT_RECOVERED = 0,
    TEMP_DOCUMENT_RECOVERED = 1,
};

class CInternalSavedDocument {
public:
    void SetDocName(const std::u16string& name) { m_docName = name; }
    void GetDocName(std::u16string& name) const { name = m_docName; }
    void SetDocOriginalPath(const std::u16string& path) { m_originalPath = path; }
    void GetDocOriginalPath(std::u16string& path) const { path = m_originalPath; }
    void SetDocTempPath(const std::u16string& path) { m_tempPath = path; }
    void GetDocTempPath(std::u16string& path) const { path = m_tempPath; }
    void SetAppExeImageName(const std::u16string& name) { m_appImageName = name; }
    void GetAppExeImageName(std::u16string& name) const { name = m_appImageName; }
    void SetAppPath(const std::u16string& path) { m_appPath = path; }
    void GetAppPath(std::u16string& path) const { path = m_appPath; }

    // Kept in the document script.
    void SetAppFriendlyName(const std::u16string& name) { m_script.SetAppFriendlyName(name); }
    void GetAppFriendlyName(std::u16string& name) const { name = m_script.GetAppFriendlyName(); }
    void SetSaveScriptName(const std::u16string& name) { m_script.SetScriptName(name); }
    void GetSaveScriptName(std::u16string& name) const { name = m_script.GetScriptName(); }
    void SetRestoreScriptName(const std::u16string& name) { m_script.GetRestoreScript().SetScriptName(name); }
    void GetRestoreScriptName(std::u16string& name) const { name = m_script.GetRestoreScript().GetScriptName(); }

    void SetStatus(TEMP_DOCUMENT_STATUS status) noexcept { m_status = status; }
    TEMP_DOCUMENT_STATUS GetStatus() const noexcept { return m_status; }

    void SetScript(const CDocumentScript& script) { m_script = script; }
    CDocumentScript& GetScript() noexcept { return m_script; }
    const CDocumentScript& GetScript() const noexcept { return m_script; }

    // A new SavedDocument object holding a copy of this record. E_POINTER for null.
    HRESULT CreateSavedDocumentCOMObject(ISavedDocument** out) const;
    // Fills this record from a SavedDocument object: names, paths, the scripts'
    // names and the status. Raises for a null object or a failed read; what was
    // read before it stays.
    void InitFrom(ISavedDocument* document);

    bool operator==(const CInternalSavedDocument& other) const
    {
        return m_appImageName == other.m_appImageName && m_appPath == other.m_appPath &&
               m_originalPath == other.m_originalPath && m_tempPath == other.m_tempPath &&
               m_docName == other.m_docName && m_status == other.m_status && m_script == other.m_script;
    }

private:
    std::u16string m_appImageName;
    std::u16string m_appPath;
    std::u16string m_originalPath;
    std::u16string m_tempPath;
    std::u16string m_docName;
    TEMP_DOCUMENT_STATUS m_status = TEMP_DOCUMENT_NOT_RECOVERED;
    CDocumentScript m_script;
};
