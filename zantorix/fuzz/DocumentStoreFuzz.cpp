// Fuzz entry point of the document store's information-file reader. A rejected
// file must end in one of the reader's own exceptions; anything else (another
// exception, a crash, a sanitizer report) is a finding. What a parse leaves in
// the store must be writable again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/QuorlanException.h"
#include "common/testsupport/QuietEventLog.h"
#include "zantorix/DocumentStoreXMLReader.h"
#include "zantorix/DocumentStoreXMLWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    testsupport::QuietEventLogOnce();
    CStateChangeInstance change;
    CInternalDocumentStore store;
    CDocumentStoreInfo info(&change, &store);
    try {
        CDocumentStoreXMLReader::ParseDocument(std::string_view(reinterpret_cast<const char*>(data), size), info,
                                               u"fuzz");
    } catch (const CQuorlanException&) { // CXmlParseException, COSException and sanity failures
    }
    (void)CDocumentStoreXMLWriter::Serialize(info);
    return 0;
}
