#include "kestrovaqx/usage/UsagePolicy.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>

#include "common/ErrorReporting.h"
#include "common/IntlHelper/DateTimeFormatter.h"
#include "common/PropertyService.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/config/ClientConfigMgr.h"

namespace {


std::tm ToLocal(std::int64_t unixSeconds)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

int SlotOf(std::int32_t minute) noexcept { return minute / kMinutesPerSlot; }

} // namespace

void PredictiveListener::OnActivityDetected() { OnUserActivity(); }

void PredictiveListener::OnUserActivity()
{
    std::lock_guard lock(m_mutex);
    if (m_policy != nullptr) m_policy->AddActivity();
}

void PredictiveListener::Detach()
{
    std::lock_guard lock(m_mutex);
    m_policy = nullptr;
}

UsagePolicy& UsagePolicy::GetInstance()
{
    static UsagePolicy instance;
    return instance;
}

UsagePolicy::UsagePolicy(UsagePolicyCollaborators c)
    : m_config(c.config ? *c.config : CClientConfigMgr::GetInstance()),
      m_monitor(c.monitor ? *c.monitor : UserActivityMonitor::GetInstance()),
      m_clock(c.clock ? *c.clock : plat::Clock()),
      m_random(c.random ? *c.random : plat::Random()),
      m_startChanger(c.startChanger ? std::move(c.startChanger) : StartAdaptiveProfileChanger),
      m_files(c.dataDir.empty() ? CPropertyService::GetInstance().GetDataDir() : c.dataDir),
      m_presentationEnd(m_clock.Monotonic())
{
    const double threshold = m_config.GetAdaptiveThreshold();
    m_threshold = std::isfinite(threshold) ? std::clamp(threshold, 0.0, 1.0) : 0.8;
    const LocalNow now = Now();
    m_year = now.year;
    m_month = now.month;
    m_day = now.day;
}

UsagePolicy::~UsagePolicy()
{
    try {
        Shutdown();
    } catch (...) {
    }
}

UsagePolicy::LocalNow UsagePolicy::Now() const
{
    const std::tm tm = ToLocal(m_clock.NowUnixSeconds());
    return {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint16_t>(tm.tm_mon + 1),
            static_cast<std::uint16_t>(tm.tm_mday), tm.tm_hour * 60 + tm.tm_min};
}

bool UsagePolicy::IsStarted() const
{
    std::lock_guard lock(m_lock);
    return m_started;
}

void UsagePolicy::Startup()
{
    CTraceScope trace(u"UsagePolicy::Startup");
    if (!m_config.GetAdaptiveEnabled()) return;
    std::shared_ptr<PredictiveListener> listener;
    bool flushed = false;
    {
        std::lock_guard lock(m_lock);
        if (m_started) return;
        const LocalNow now = Now();
        m_current = UsageVec{};
        std::optional<PartialUsage> partial;
        if (std::optional<std::string> text = m_files.ReadPartial()) {
            try {
                partial = ParsePartialUsage(*text);
            } catch (const CQuorlanException&) {
                m_files.RemovePartial();
                LogGlobal(qxlog::Info(), kResetMessage);
            }
        }
        FinishRollOverLocked(partial ? &*partial : nullptr);
        if (partial) {
            m_current = partial->usage;
            if (partial->year != now.year || partial->month != now.month || partial->day != now.day) {
                FlushLocked(partial->year, partial->month, partial->day);
                flushed = true;
            }
        }
        m_lastMinute = now.minute;
        m_year = now.year;
        m_month = now.month;
        m_day = now.day;
        m_started = true;
        listener = m_listener = std::make_shared<PredictiveListener>(this);
    }
    const std::uint32_t id = m_monitor.AddListener(listener);
    {
        std::lock_guard lock(m_lock);
        m_listenerId = id;
    }
    m_startChanger();
    if (!flushed) ComputeModel();
    SetAdaptiveModeFlag(this);
}

void UsagePolicy::Shutdown()
{
    std::shared_ptr<PredictiveListener> listener;
    std::uint32_t id = 0;
    double threshold = 0.0;
    {
        std::lock_guard lock(m_lock);
        if (!m_started) return;
        CTraceScope trace(u"UsagePolicy::Shutdown");
        SavePartialUsage();
        m_started = false;
        listener = std::move(m_listener);
        id = m_listenerId;
        m_listenerId = 0;
        threshold = m_threshold;
    }
    if (GetAdaptiveModeFlag() == this) SetAdaptiveModeFlag(nullptr);
    if (listener) {
        m_monitor.RemoveListener(id);
        listener->Detach();
    }
    try {
        // The registry keeps truncated thousandths of a float: half a thousandth
        // over the rounded value makes the stored number the one meant, so that a
        // threshold read and written back does not creep down by one each time.
        const double thousandths = std::round(threshold * 1000.0);
        m_config.SetAdaptiveThreshold(static_cast<float>((thousandths + 0.5) / 1000.0));
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
    }
}

void UsagePolicy::AddActivity()
{
    std::lock_guard lock(m_lock);
    // A notice that comes after the day was saved at shut-down is not counted.
    if (!m_started) return;
    const LocalNow now = Now();
    if (now.year != m_year || now.month != m_month || now.day != m_day) {
        FlushLocked();
        m_year = now.year;
        m_month = now.month;
        m_day = now.day;
    }
    if (now.minute != m_lastMinute) {
        std::uint16_t& slot = m_current.slots[static_cast<std::size_t>(SlotOf(now.minute))];
        if (slot != std::numeric_limits<std::uint16_t>::max()) ++slot;
        m_lastMinute = now.minute;
        SavePartialUsage();
    }
}

void UsagePolicy::SavePartialUsage()
{
    std::lock_guard lock(m_lock);
    const LocalNow now = Now();
    PartialUsage partial;
    partial.year = now.year;
    partial.month = now.month;
    partial.day = now.day;
    partial.lastMinute = m_lastMinute;
    partial.usage = m_current;
    try {
        m_files.WritePartial(ToText(partial));
    } catch (const COSException& e) {
        LogGlobal(qxlog::Warn(), u"The day's usage could not be saved in {0:%s} ({1:%s}); it keeps its previous content",
                  FromUtf8(m_files.PartialPath()), e.GetErrorText());
    } catch (const CQuorlanException&) {
        LogGlobal(qxlog::Warn(), u"The day's usage could not be saved in {0:%s}; it keeps its previous content",
                  FromUtf8(m_files.PartialPath()));
    }
}

std::vector<UsageVec> UsagePolicy::ReadHistory()
{
    std::deque<UsageVec> records;
    if (std::optional<std::string> text = m_files.ReadUsage()) {
        CUsageTextReader reader(*text);
        std::size_t read = 0;
        try {
            UsageVec record;
            while (reader.Read(record)) {
                records.push_back(record);
                ++read;
                if (records.size() > kMaxHistoryDays) records.pop_front();
            }
        } catch (const CQuorlanException&) {
            const std::u16string path = FromUtf8(m_files.UsagePath());
            const auto line = static_cast<std::uint32_t>(reader.Line());
            if (read == 0) {
                LogGlobal(qxlog::Warn(), u"{0:%s} is damaged at line {1:%u} ({2:%s}); no record could be read, the file is deleted",
                          path, line, std::u16string(reader.Fault()));
                m_files.RemoveUsage();
                LogGlobal(qxlog::Info(), kResetMessage);
            } else {
                // One damaged record (a cut last one, most often) costs that
                // record, not the days before it.
                LogGlobal(qxlog::Warn(), u"{0:%s} is damaged at line {1:%u} ({2:%s}); the {3:%u} records before it are kept",
                          path, line, std::u16string(reader.Fault()), static_cast<std::uint32_t>(read));
                std::string good;
                for (const UsageVec& day : records) good += ToText(day);
                try {
                    m_files.WriteUsage(good);
                } catch (const CQuorlanException&) {
                    // Logged where it was raised; read again the same way next time.
                }
            }
        }
    }
    return {records.begin(), records.end()};
}

void UsagePolicy::Flush()
{
    std::lock_guard lock(m_lock);
    FlushLocked();
}

void UsagePolicy::FlushLocked() { FlushLocked(m_year, m_month, m_day); }

void UsagePolicy::FlushLocked(std::uint16_t year, std::uint16_t month, std::uint16_t day)
{
    CTraceScope trace(u"UsagePolicy::Flush");
    // A roll-over whose rename failed since the start is finished first, so its
    // day is in the history this one builds on.
    PartialUsage closing;
    closing.year = year;
    closing.month = month;
    closing.day = day;
    FinishRollOverLocked(&closing);
    std::vector<UsageVec> history = ReadHistory();
    history.push_back(m_current);
    if (history.size() > kMaxHistoryDays)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMaxHistoryDays));
    std::string text;
    for (const UsageVec& record : history) text += ToText(record);
    const std::string next = m_files.NextUsagePath(year, month, day);
    try {
        m_files.WriteNextUsage(next, text);
        // From here the day counts as closed: "partial.txt" holds the new day.
        const LocalNow now = Now();
        PartialUsage fresh;
        fresh.year = now.year;
        fresh.month = now.month;
        fresh.day = now.day;
        try {
            m_files.WritePartial(ToText(fresh));
        } catch (const CQuorlanException&) {
            m_files.RemoveNextUsage(next);
            throw;
        }
        // A failed rename is finished at the next start.
        m_files.CommitNextUsage(next);
    } catch (const CQuorlanException&) {
        // Logged where it was raised; the history stays as it was.
    }
    m_current = UsageVec{};
    // A new day: its first notice counts whatever minute it comes in.
    m_lastMinute = -1;
    RebuildLocked(history);
}

void UsagePolicy::FinishRollOverLocked(const PartialUsage* partial)
{
    const std::vector<std::string> nextFiles = m_files.NextUsageFiles();
    const std::string undone = partial ? m_files.NextUsagePath(partial->year, partial->month, partial->day) : "";
    for (std::size_t i = 0; i < nextFiles.size(); ++i) {
        const std::string& next = nextFiles[i];
        if (next == undone || i + 1 != nextFiles.size()) {
            // Its day is still in "partial.txt" (it is closed again now), or a
            // newer roll-over holds all it held.
            m_files.RemoveNextUsage(next);
        } else if (m_files.CommitNextUsage(next)) {
            LogGlobal(qxlog::Info(), u"An interrupted roll-over of the usage history was finished from {0:%s}",
                      FromUtf8(next));
        }
    }
}

void UsagePolicy::ComputeModel()
{
    std::lock_guard lock(m_lock);
    CTraceScope trace(u"UsagePolicy::ComputeModel");
    RebuildLocked(ReadHistory());
}

void UsagePolicy::RebuildLocked(const std::vector<UsageVec>& history)
{
    m_models = BuildUsageModels(history, m_random);
    m_hasModels = true;
}

bool UsagePolicy::ShouldX(int level)
{
    std::lock_guard lock(m_lock);
    if (!m_hasModels || m_clock.Monotonic() <= m_presentationEnd) return false;
    return ShouldXAt(m_models, m_current, SlotOf(Now().minute), level, m_threshold);
}

bool UsagePolicy::PredictOnTime(SYSTEMTIME& when)
{
    std::lock_guard lock(m_lock);
    if (!m_hasModels) return false;
    const FILETIME now = m_clock.Now();
    const std::optional<int> ahead = PredictBusySlotsAhead(m_models, m_current, SlotOf(Now().minute));
    if (!ahead) return false;
    const FILETIME at = now + static_cast<FILETIME>(*ahead) * 9000000000ull;
    when = TmToSYSTEMTIME(ToLocal(plat::UnixSecondsFromFileTime(at)));
    return true;
}

UsageVec UsagePolicy::GetCurrentUsage() const
{
    std::lock_guard lock(m_lock);
    return m_current;
}

UsageVec UsagePolicy::GetPredictedUsage() const
{
    std::lock_guard lock(m_lock);
    return m_models.predicted;
}

bool UsagePolicy::HasModels() const
{
    std::lock_guard lock(m_lock);
    return m_hasModels;
}

double UsagePolicy::GetAdaptiveThreshold() const
{
    std::lock_guard lock(m_lock);
    return m_threshold;
}

bool UsagePolicy::SetAdaptiveThreshold(double threshold)
{
    if (!std::isfinite(threshold)) return false;
    std::lock_guard lock(m_lock);
    m_threshold = std::clamp(threshold, 0.0, 1.0);
    return true;
}

void UsagePolicy::SetPresentationMode(std::int32_t seconds)
{
    std::lock_guard lock(m_lock);
    const std::uint64_t now = m_clock.Monotonic();
    m_presentationEnd = seconds > 0 ? now + static_cast<std::uint64_t>(seconds) * plat::kTicksPerSecond : now;
}

std::int32_t UsagePolicy::GetPresentationModeTimeLeft() const
{
    std::lock_guard lock(m_lock);
    const std::uint64_t now = m_clock.Monotonic();
    if (m_presentationEnd <= now) return 0;
    return static_cast<std::int32_t>((m_presentationEnd - now) / plat::kTicksPerSecond);
}
