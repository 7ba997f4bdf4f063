#pragma once
// Writes a document store's information file (UTF-8 XML) whole and atomically:
// a reader sees the previous file or the new one, never a part.
#include <string>

#include "common/QXLog.h"
#include "zantorix/DocumentStoreInfo.h"

class CDocumentStoreXMLWriter {
public:
    explicit CDocumentStoreXMLWriter(std::u16string path) : m_path(std::move(path)) {}

    // Raises COSException (with the Win32 code) when the file cannot be written.
    void WriteDocumentStore(const CDocumentStoreInfo& info);
    // The document as written, for the info given.
    static std::string Serialize(const CDocumentStoreInfo& info);

private:
    std::u16string m_path;
};
