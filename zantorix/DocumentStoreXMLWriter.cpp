#include "zantorix/DocumentStoreXMLWriter.h"

#include "common/AtomicFile.h"
#include "common/XMLSerializeHelpers.h"
#include "platform/base/Text.h"
#include "zantorix/DocumentStoreXMLFormat.h"

namespace {

// Each element at its depth: the start tag on a line of its own after depth
// tabs, a text value at the start of the next line, and the end tag after
// depth tabs and a line end. Readers trim the white space around values.
class CXmlOut {
public:
    void Open(std::u16string_view name)
    {
        ++m_depth;
        m_text.append(m_depth, u'\t').append(u"<").append(name).append(u">\r\n");
    }
    void Close(std::u16string_view name)
    {
        m_text.append(m_depth, u'\t').append(u"\r\n</").append(name).append(u">\r\n");
        --m_depth;
    }
    void Leaf(std::u16string_view name, std::u16string_view value, std::size_t leadingTabs = 0)
    {
        Open(name);
        m_text.append(leadingTabs, u'\t').append(XMLSerializeHelpers::EscapeXMLString(value));
        Close(name);
    }
    std::string Utf8() const { return plat::Utf16ToUtf8(m_text); }

private:
    std::u16string m_text = u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    std::size_t m_depth = 0;
};

std::u16string Field(void (CInternalSavedDocument::*get)(std::u16string&) const, const CInternalSavedDocument& doc)
{
    std::u16string value;
    (doc.*get)(value);
    return value;
}

} // namespace

std::string CDocumentStoreXMLWriter::Serialize(const CDocumentStoreInfo& info)
{
    const CInternalDocumentStore* store = info.GetInternalDocumentStore();
    CXmlOut out;
    out.Open(u"DocStore");
    CGuid guid(GUID_NULL);
    if (store == nullptr || FAILED(store->GetGuid(guid))) guid = CGuid();
    out.Leaf(u"Guid", guid.ToString(), 2);
    if (const CStateChangeInstance* change = info.GetStateChangeInstance()) {
        out.Open(u"StateChange");
        out.Leaf(u"When", docstore::FormatUtcTime(change->GetUTCTimestamp()));
        // A kind without a name is left out: readers take a missing Type as none.
        if (const std::u16string_view type = docstore::StateChangeTypeName(change->GetStateChangeType()); !type.empty())
            out.Leaf(u"Type", type);
        out.Leaf(u"Guid", plat::UuidToString(change->GetId()));
        out.Close(u"StateChange");
    }
    out.Open(u"Docs");
    if (store != nullptr) {
        for (const auto& doc : store->GetSavedDocumentList()) {
            out.Open(u"Doc");
            out.Leaf(u"Name", Field(&CInternalSavedDocument::GetDocName, *doc));
            out.Leaf(u"OrigPath", Field(&CInternalSavedDocument::GetDocOriginalPath, *doc));
            out.Leaf(u"TempPath", Field(&CInternalSavedDocument::GetDocTempPath, *doc));
            out.Leaf(u"AppName", Field(&CInternalSavedDocument::GetAppExeImageName, *doc));
            out.Leaf(u"AppPath", Field(&CInternalSavedDocument::GetAppPath, *doc));
            out.Leaf(u"Rec", doc->GetStatus() == TEMP_DOCUMENT_RECOVERED ? u"True" : u"False");
            out.Leaf(u"RestoreScript", Field(&CInternalSavedDocument::GetRestoreScriptName, *doc));
            out.Leaf(u"SaveScript", Field(&CInternalSavedDocument::GetSaveScriptName, *doc));
            switch (doc->GetScript().GetRestoreScriptLang()) {
            case CScript::VBScript: out.Leaf(u"RestoreScriptLang", u"0"); break;
            case CScript::JScript: out.Leaf(u"RestoreScriptLang", u"1"); break;
            default: break;
            }
            out.Close(u"Doc");
        }
    }
    out.Close(u"Docs");
    out.Close(u"DocStore");
    return out.Utf8();
}

void CDocumentStoreXMLWriter::WriteDocumentStore(const CDocumentStoreInfo& info)
{
    WriteFileAtomically(m_path, Serialize(info));
}
