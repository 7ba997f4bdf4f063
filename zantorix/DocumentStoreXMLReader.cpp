#include "zantorix/DocumentStoreXMLReader.h"

#include <ctime>
#include <memory>

#include "common/ErrorReporting.h"
#include "common/SourceLocation.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/config/XmlConfigValues.h"
#include "platform/base/Clock.h"
#include "platform/files/CheckedFile.h"
#include "zantorix/DocumentStoreXMLFormat.h"
#include "zantorix/ExpatParser.h"

namespace {

enum DocStoreState : int {
    DocStoreElement,
    StoreGuid,
    StateChangeElement,
    When,
    Type,
    ChangeGuid,
    DocsElement,
    DocElement,
    AppName,
    AppPath,
    Name,
    TempPath,
    OrigPath,
    Rec,
    SaveScript,
    RestoreScript,
    RestoreScriptLang,
    kStateCount
};

struct Child {
    int parent;
    std::u16string_view name;
    int state;
    bool countedOnce;
    bool collectsText;
};
constexpr Child kChildren[] = {
    {DocStoreElement, u"Guid", StoreGuid, true, true},
    {DocStoreElement, u"StateChange", StateChangeElement, true, false},
    {DocStoreElement, u"Docs", DocsElement, true, false},
    {StateChangeElement, u"When", When, true, true},
    {StateChangeElement, u"Type", Type, true, true},
    {StateChangeElement, u"Guid", ChangeGuid, true, true},
    {DocsElement, u"Doc", DocElement, false, false},
    {DocElement, u"AppName", AppName, true, true},
    {DocElement, u"AppPath", AppPath, true, true},
    {DocElement, u"Name", Name, true, true},
    {DocElement, u"TempPath", TempPath, true, true},
    {DocElement, u"OrigPath", OrigPath, true, true},
    {DocElement, u"Rec", Rec, true, true},
    {DocElement, u"SaveScript", SaveScript, true, true},
    {DocElement, u"RestoreScript", RestoreScript, true, true},
    {DocElement, u"RestoreScriptLang", RestoreScriptLang, true, true},
};

class CDocumentStoreXmlParser final : public CExpatParser<kStateCount> {
public:
    explicit CDocumentStoreXmlParser(CDocumentStoreInfo& info) : m_info(info) {}

    bool SawStateChange() const noexcept { return m_sawStateChange; }

private:
    void HandleStartElement(std::u16string_view name) override
    {
        const int current = CurrentState();
        if (current == kDocumentState) {
            if (name != u"DocStore") ThrowSanityFailureA(QX_HERE, "Invalid root element");
            PushState(DocStoreElement, true, false);
            return;
        }
        for (const Child& child : kChildren) {
            if (child.parent == current && child.name == name) {
                if (child.state == DocElement) m_document = std::make_unique<CInternalSavedDocument>();
                PushState(child.state, child.countedOnce, child.collectsText);
                return;
            }
        }
    }

    void HandleEndElement(std::u16string_view) override
    {
        CStateChangeInstance* change = m_info.GetStateChangeInstance();
        CInternalDocumentStore* store = m_info.GetInternalDocumentStore();
        const int state = CurrentState();
        switch (state) {
        case StoreGuid:
            if (store) store->SetGuid(CGuid(Text()));
            return;
        case StateChangeElement: m_sawStateChange = true; return;
        case When:
            if (change) change->SetUTCTimestamp(docstore::ParseUtcTime(Text()));
            return;
        case Type:
            if (change) change->SetStateChangeType(docstore::StateChangeTypeFromName(Text()));
            return;
        case ChangeGuid: {
            const CGuid id(Text());
            if (change) change->SetId(id.Get());
            return;
        }
        case DocElement:
            if (store) store->AppendSavedDocument(std::move(m_document));
            m_document.reset();
            return;
        default: break;
        }
        if (!m_document) return;
        switch (state) {
        case AppName: m_document->SetAppExeImageName(Text()); break;
        case AppPath: m_document->SetAppPath(Text()); break;
        case Name: m_document->SetDocName(Text()); break;
        case TempPath: m_document->SetDocTempPath(Text()); break;
        case OrigPath: m_document->SetDocOriginalPath(Text()); break;
        case SaveScript: m_document->SetSaveScriptName(Text()); break;
        case RestoreScript: m_document->SetRestoreScriptName(Text()); break;
        case Rec:
            m_document->SetStatus(CXmlConfigValues::Boolean(Text()) ? TEMP_DOCUMENT_RECOVERED
                                                                    : TEMP_DOCUMENT_NOT_RECOVERED);
            break;
        case RestoreScriptLang: {
            // Another value leaves the language unchosen.
            const std::u16string text = Text();
            if (text == u"0") m_document->GetScript().SetRestoreScriptLang(CScript::VBScript);
            if (text == u"1") m_document->GetScript().SetRestoreScriptLang(CScript::JScript);
            break;
        }
        default: break;
        }
    }

    CDocumentStoreInfo& m_info;
    std::unique_ptr<CInternalSavedDocument> m_document;
    bool m_sawStateChange = false;
};

// The local time a store's folder is named by ("2009-03-17_18.05.09", perhaps
// followed by "(n)"), as UTC; false for another name.
bool TimeFromFolderName(std::u16string_view infoPath, FILETIME& time)
{
    const std::size_t slash = infoPath.rfind(u'/');
    if (slash == std::u16string_view::npos) return false;
    const std::u16string_view folder = infoPath.substr(0, slash);
    const std::string name = ToUtf8(folder.substr(folder.rfind(u'/') + 1));
    std::tm local{};
    char rest = 0;
    const int fields = std::sscanf(name.c_str(), "%4d-%2d-%2d_%2d.%2d.%2d%c", &local.tm_year, &local.tm_mon,
                                   &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &rest);
    if (fields < 6 || (fields == 7 && rest != '(')) return false;
    if (local.tm_mon < 1 || local.tm_mon > 12 || local.tm_mday < 1 || local.tm_mday > 31 || local.tm_hour > 23 ||
        local.tm_min > 59 || local.tm_sec > 59)
        return false;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1)) return false;
    time = plat::FileTimeFromUnixSeconds(seconds);
    return true;
}

} // namespace

bool CDocumentStoreXMLReader::ParseDocument(std::string_view bytes, CDocumentStoreInfo& info, std::u16string_view source)
{
    CDocumentStoreXmlParser parser(info);
    if (const auto error = parser.Parse(bytes)) {
        Log(qxlog::Warn(),
            u"Document store information '{0:%s}' is damaged at line {1:%I64u} ({2:%s}); keeping what was read before",
            source, error->line, error->message);
    }
    return parser.SawStateChange();
}

void CDocumentStoreXMLReader::ReadDocumentStore(CDocumentStoreInfo& info)
{
    plat::files::CheckedFile file = plat::files::CheckedFile::OpenForRead(ToUtf8(m_path), kMaxInfoFileBytes);
    std::string bytes;
    DWORD error = file ? file.ReadAll(bytes) : file.Error();
    if (error == ERROR_SUCCESS && !file) error = ERROR_GEN_FAILURE;
    if (error != ERROR_SUCCESS)
        ThrowOSError(QX_HERE, error, u"Could not read document store information '{0:%s}'", m_path);
    if (!ParseDocument(bytes, info, m_path)) {
        FILETIME time = 0;
        if (info.GetStateChangeInstance() != nullptr && TimeFromFolderName(m_path, time))
            info.GetStateChangeInstance()->SetUTCTimestamp(time);
    }
}
