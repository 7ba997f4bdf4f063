#include "zantorix/RestoreDocumentScriptOp.h"

#include <exception>
#include <memory>

#include "common/CryptoHelper.h"
#include "common/ErrorReporting.h"
#include "common/PropertyService.h"
#include "common/SourceLocation.h"
#include "platform/base/Text.h"
#include "zantorix/DocumentStoreHistory.h"
#include "zantorix/ZantorixObjects.h"

namespace {
constexpr char16_t kNamedItem[] = u"KestrovaRestoreScriptArgs";
constexpr char16_t kErrorSource[] = u"Restore Script";
} // namespace

CRestoreDocumentScriptOp::CRestoreDocumentScriptOp(const plat::IClock& clock) : CAsyncScriptOp(clock) {}

CRestoreDocumentScriptOp::~CRestoreDocumentScriptOp() = default;

void CRestoreDocumentScriptOp::SetSavedDocument(ISavedDocument* document)
{
    if (document == nullptr) ThrowSanityFailureA(QX_HERE, "Null argument to CRestoreDocumentScriptOp::SetSavedDocument");
    // Nothing of an earlier document may carry over into this one.
    m_document = CInternalSavedDocument{};
    m_document.InitFrom(document);
}

void CRestoreDocumentScriptOp::SetSavedDocument(const CInternalSavedDocument& document)
{
    m_document = document;
    const CScript& restore = m_document.GetScript().GetRestoreScript();
    m_restoreScript.SetScriptName(restore.GetScriptName());
    m_restoreScript.SetText(restore.GetText());
    m_restoreScript.SetScriptLang(restore.GetScriptLang());
    const ScriptList scripts = {std::make_shared<CScript>(m_restoreScript)};
    SetScripts(&scripts);
}

bool CRestoreDocumentScriptOp::BuildRestoreScript(CScript& script)
{
    // A copy: what is looked up or loaded here is for this run only.
    CScript restore = m_document.GetScript().GetRestoreScript();
    std::u16string tempPath;
    m_document.GetDocTempPath(tempPath);
    if (restore.GetScriptLang() == CScript::NoLanguage) {
        CInternalSavedDocument record;
        if (CDocumentStoreHistory::GetInstance().FindSavedDocument(tempPath, record))
            restore.SetScriptLang(record.GetScript().GetRestoreScriptLang());
    }
    const std::u16string& name = restore.GetScriptName();
    if (restore.GetScriptLang() != CScript::VBScript && restore.GetScriptLang() != CScript::JScript) {
        GetRunner().SetErrorInfo(kErrorSource, u"The language of restore script '" + name + u"' is not known", 0, 0);
        return false;
    }
    if (restore.GetText().empty()) {
        const std::u16string folder = CPropertyService::GetInstance().GetScriptsDir();
        CScript file;
        try {
            file.SetScriptName(CCryptoHelper().HashString(name));
        } catch (const std::exception& e) {
            GetRunner().SetErrorInfo(kErrorSource,
                                     u"The file of restore script '" + name + u"' cannot be named: " +
                                         plat::Utf8ToUtf16(e.what()),
                                     0, 0);
            return false;
        }
        if (name.empty() || !file.LoadTextFromDirectory(folder)) {
            GetRunner().SetErrorInfo(kErrorSource,
                                     u"Failed to load text of restore script '" + name + u"' from '" + folder + u"'", 0,
                                     0);
            return false;
        }
        restore.SetText(file.GetText());
    }
    script.SetScriptName(name);
    script.SetScriptLang(restore.GetScriptLang());
    script.SetText(restore.GetText());
    return true;
}

HRESULT CRestoreDocumentScriptOp::Run()
{
    std::lock_guard run(RunLock());
    GetRunner().ClearError();
    if (!BuildRestoreScript(m_restoreScript)) {
        std::u16string source, description;
        GetErrorInfo(source, description);
        Log(qxlog::Error(), u"{0:%s}", description);
        return S_OK;
    }
    const ScriptList scripts = {std::make_shared<CScript>(m_restoreScript)};
    SetScripts(&scripts);
    const HRESULT hr = CAsyncScriptOp::Run();
    if (SUCCEEDED(hr) && !GetRunner().HasError()) {
        std::u16string tempPath;
        m_document.GetDocTempPath(tempPath);
        try {
            if (CDocumentStoreHistory::GetInstance().MarkDocumentRecovered(tempPath) != S_OK)
                Log(qxlog::Warn(), u"The document '{0:%s}' was restored but is not recorded as recovered", tempPath);
        } catch (...) {
            ResultOfCaughtException(kLoggerName);
        }
    }
    return hr;
}

HRESULT CRestoreDocumentScriptOp::AddNamedItems()
{
    // The script sees the document as the restore will leave it.
    m_document.SetStatus(TEMP_DOCUMENT_RECOVERED);
    CComPtr<CKestrovaRestoreScriptArgs> args;
    try {
        args = MakeComObject<CKestrovaRestoreScriptArgs>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_args = CComPtr<IKestrovaRestoreScriptArgs>(args.Get());
    if (const HRESULT hr = args->SetDocument(m_document); FAILED(hr)) return hr;
    GetRunner().AddNamedItem(kNamedItem, m_args.Get());
    return S_OK;
}

HRESULT CRestoreDocumentScriptOp::CreateScriptArgsCOMObject(IKestrovaRestoreScriptArgs** out)
{
    if (out == nullptr) return E_POINTER;
    CComPtr<CKestrovaRestoreScriptArgs> args;
    try {
        args = MakeComObject<CKestrovaRestoreScriptArgs>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    args->SetDocument(m_document);
    *out = CComPtr<IKestrovaRestoreScriptArgs>(args.Get()).Detach();
    return S_OK;
}

bool CRestoreDocumentScriptOp::GetErrorInfo(std::u16string& source, std::u16string& description) const
{
    std::uint32_t line = 0;
    std::int32_t character = 0;
    return GetRunner().GetErrorInfo(source, description, line, character);
}

HRESULT SetRestoreDocument(const CInternalSavedDocument&) { return E_NOTIMPL; }
