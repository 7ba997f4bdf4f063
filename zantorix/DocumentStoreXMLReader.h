#pragma once
// Reads a document store's information file back. The file lies in the user's
// documents folder, so it is outside input: over 1 MiB it is refused, dates are
// range-checked, and a damaged file gives what was read before the damage.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/QXLog.h"
#include "zantorix/DocumentStoreInfo.h"

class CDocumentStoreXMLReader {
public:
    static constexpr std::uint64_t kMaxInfoFileBytes = 1024 * 1024;

    explicit CDocumentStoreXMLReader(std::u16string path) : m_path(std::move(path)) {}

    // Fills the info's store and state-change record from the file. A file that
    // cannot be read raises COSException; a root other than DocStore a sanity
    // failure; a bad GUID the GUID's error; a bad time or Rec
    // CXmlParseException. A syntax error is logged (with its line) and ends the
    // reading. Without a StateChange element the record is dated by the store's
    // folder name.
    void ReadDocumentStore(CDocumentStoreInfo& info);

    // The same over a document in memory, without the dating by folder name.
    // True when the document had a StateChange element.
    static bool ParseDocument(std::string_view bytes, CDocumentStoreInfo& info, std::u16string_view source);

private:
    std::u16string m_path;

    QX_CLASS_LOGGER("Zantorix.DocumentStoreXMLReader")
};
