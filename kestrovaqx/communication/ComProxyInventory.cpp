// The message proxy's inventory handler: the server's request is answered from
// WMI on the event-pump thread that took it.
#include <span>
#include <string>

#include "common/AtomicFile.h"
#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "common/XMLIterator.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/communication/CIMRequest.h"
#include "kestrovaqx/communication/ComProxy.h"
#include "kestrovaqx/communication/WMIInterface.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "platform/base/Text.h"

void CComProxy::HandleCIMInfoRequestMsg(CCIMInfoRequestMsg& msg)
{
    CTraceScope trace(u"CComProxy::HandleCIMInfoRequestMsg");
    Log(qxlog::Info(), u"Received a CIM info request from the server.");
    try {
        const CPropertyService& properties = m_inventoryProperties ? *m_inventoryProperties : CPropertyService::GetInstance();
        CEventStore& store = m_inventoryStore ? *m_inventoryStore : CEventStore::GetInstance();
        if (RefusedAsTooLarge(msg, u"CIM info request")) {
            store.SaveException(MakeExceptionRecord(
                ExcInventoryError, u"",
                u"The CIM info request of " + plat::AnsiToUtf16(std::to_string(msg.GetRefusedSize())) +
                    u" bytes is too large to handle."));
            return;
        }
        const std::u16string& dataDir = properties.GetDataDir();
        msg.SaveUncompressed(JoinPath(dataDir, u"LastCIMRequest.xml"));

        const std::span<const std::uint8_t> request = msg.GetUncompressed();
        CXMLIterator it(request.data(), request.size());
        it.Next();
        CCIMRequestData data;
        if (!data.DeserializeFromXML(it))
            ThrowSanityFailure(QX_HERE, u"The CIM request XML does not begin with a KestrovaInventory element.");

        std::u16string answer;
        std::vector<std::u16string> errors;
        {
            CWMIInterface wmi;
            wmi.GatherClassData(data, answer, errors);
        }
        for (const std::u16string& error : errors) store.SaveException(MakeExceptionRecord(ExcInventoryError, u"", error));
        WriteFileAtomically(JoinPath(dataDir, u"LastCIMResponse.xml"), plat::Utf16ToUtf8(answer));

        try {
            CIMInfoResponse(answer);
        } catch (const CQuorlanException&) {
            // The answer could not be made into a message: its compressed form
            // would not fit a frame. The connection is sound and stays.
            store.SaveException(MakeExceptionRecord(ExcInventoryError, u"", u"The CIM response is too large to send."));
            Log(qxlog::Error(), u"The CIM response of {0:%d} characters is too large to send.", answer.size());
        }
    } catch (const CSException& e) {
        ReportError(e, u"Failed to handle the CIM info request message.");
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to handle the CIM info request message.");
    }
}

void CComProxy::CIMInfoResponse(const std::u16string& answer)
{
    CTraceScope trace(u"CComProxy::CIMInfoResponse");
    CCIMInfoResponseMsg msg;
    msg.SetText(answer);
    std::lock_guard lock(m_sendMutex);
    const SOCKET sock = m_socket.load();
    Log(qxlog::Info(), u"Sending CIM response message to the server, conn={0:%d}", sock);
    m_msgLib.SendMsg(sock, msg);
}
