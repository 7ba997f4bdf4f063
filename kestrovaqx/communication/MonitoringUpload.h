#pragma once
// The monitoring upload's batches: an accumulator that converts the store's
// records to their wire form, sends them in batches of at most 2097152 bytes of
// records, and saves the commit point a batch reached only once the server's
// machine acknowledged that batch's bytes (a server that dies with the batch
// still in its machine's way gets it again at the next request); and its three
// visitors over the event store.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "kestrovaqx/Store/CommitPoint.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/Store/EventVisitor.h"
#include "kestrovaqx/Store/LegacyUserVisitor.h"
#include "kestrovaqx/Store/RollupVisitor.h"
#include "kestrovaqx/Store/Version4Records.h"
#include "kestrovaqx/Store/Version4Rollup.h"
#include "kestrovaqx/communication/ComProxy.h"

// The batch senders: each sends one message taking the batch's records; a failed
// send raises CSException to the caller.
void SendRollupBatch(CComProxy& proxy, std::vector<Version4RollupRecord>& batch);
void SendUserActivityBatch(CComProxy& proxy, std::vector<Version4UserRecord>& batch);
void SendExceptionBatch(CComProxy& proxy, std::vector<Version4ExceptionRecord>& batch);

// The largest whole number of records of the size within 2097152 bytes.
inline constexpr std::size_t kUploadBatchBytes = 2097152;
template <class Record>
inline constexpr std::size_t kBatchLimit = kUploadBatchBytes / Record::kSize;

template <class Record>
class CGenericStructToWireVisitorImp {
    QX_CLASS_LOGGER("KestrovaQX.Kestrova4Communication")

public:
    using SendCallback = void (*)(CComProxy&, std::vector<Record>&);

    CGenericStructToWireVisitorImp(std::int32_t commitPointId, SendCallback send, CComProxy& proxy, CEventStore& store)
        : m_commitPointId(commitPointId), m_send(send), m_proxy(proxy), m_store(store)
    {
    }

    void Add(const Record& record, const CCommitPoint& point)
    {
        m_records.push_back(record);
        m_point = point;
        if (m_records.size() >= m_limit) SendCachedData();
    }

    // Sends what is held. Disconnected: a sanity failure, and the records and the
    // point stay. The point stays too when the connection ends, or stalls, before
    // the batch is acknowledged (CSException).
    void SendCachedData()
    {
        if (!m_records.empty()) {
            const std::u16string name = CCommitPoint::CommitPointToString(m_commitPointId);
            if (!m_proxy.IsConnected())
                ThrowSanityFailure(QX_HERE, u"Failed to send {0:%s} data because client is not connected.", name);
            const std::size_t count = m_records.size();
            m_send(m_proxy, m_records);
            m_proxy.AwaitAcknowledgement();
            Log(qxlog::Info(), u"Successfully sent {0:%i} records of {1:%s} data.", static_cast<std::int64_t>(count),
                name);
            m_store.SaveCommitPointAs(m_commitPointId, m_point);
        }
        m_records.clear();
        m_point.Clear();
    }

    void SendFromCommitPoint(IEventVisitor& visitor)
    {
        m_records.clear();
        CCommitPoint from = m_store.LoadCommitPoint(m_commitPointId);
        m_store.VisitCleanEvents(from, visitor);
        SendCachedData();
    }

    void SendFromCommitPoint(IExceptionVisitor& visitor)
    {
        m_records.clear();
        m_store.VisitExceptions(m_store.LoadCommitPoint(m_commitPointId), visitor);
        SendCachedData();
    }

private:
    std::vector<Record> m_records;
    CCommitPoint m_point;
    std::size_t m_limit = kBatchLimit<Record>;
    std::int32_t m_commitPointId;
    SendCallback m_send;
    CComProxy& m_proxy;
    CEventStore& m_store;
};

class CRollupToWireVisitor final : public CRollupVisitor {
public:
    CRollupToWireVisitor(bool hourly, CComProxy& proxy, CEventStore& store)
        : CRollupVisitor(hourly), m_hourly(hourly), m_batch(StateRollupCommit, &SendRollupBatch, proxy, store)
    {
    }
    void OnRollupRecord(const CRollupRecord& record, const CCommitPoint& point) override
    {
        m_batch.Add(AsVersion4Rollup(record, m_hourly), point);
    }
    CGenericStructToWireVisitorImp<Version4RollupRecord>& Batch() noexcept { return m_batch; }

private:
    bool m_hourly;
    CGenericStructToWireVisitorImp<Version4RollupRecord> m_batch;
};

class CLegacyUserToWireVisitor final : public CLegacyUserVisitor {
public:
    CLegacyUserToWireVisitor(CComProxy& proxy, CEventStore& store)
        : m_batch(UserStateCommit, &SendUserActivityBatch, proxy, store)
    {
    }
    void OnUserRecord(const Version4UserRecord& record, const CCommitPoint& point) override { m_batch.Add(record, point); }
    CGenericStructToWireVisitorImp<Version4UserRecord>& Batch() noexcept { return m_batch; }

private:
    CGenericStructToWireVisitorImp<Version4UserRecord> m_batch;
};

class CExceptionToWireVisitor final : public IExceptionVisitor {
public:
    CExceptionToWireVisitor(CComProxy& proxy, CEventStore& store)
        : m_batch(ExceptionCommit, &SendExceptionBatch, proxy, store)
    {
    }
    void Visit(const CCommitPoint& point, const CExceptionRecord& record) override
    {
        m_batch.Add(AsVersion4Exception(record), point);
    }
    CGenericStructToWireVisitorImp<Version4ExceptionRecord>& Batch() noexcept { return m_batch; }

private:
    CGenericStructToWireVisitorImp<Version4ExceptionRecord> m_batch;
};
