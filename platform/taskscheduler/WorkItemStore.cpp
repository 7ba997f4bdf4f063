#include "platform/taskscheduler/WorkItemStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "platform/base/Text.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::tsdetail {

namespace {

constexpr std::string_view kFolder = "Tasks";
constexpr std::string_view kExtension = ".job";
constexpr std::string_view kHeader = "KestrovaWorkItem 1";
constexpr std::size_t kMaxName = 200;
constexpr std::size_t kMaxTriggers = 64;
// The lock file's content is never read.
constexpr std::uint64_t kLockFileNoCap = std::numeric_limits<std::uint64_t>::max();

HRESULT HResultFromErrno(int err) { return HRESULT_FROM_WIN32(Win32FromErrno(err)); }

bool EndsWithJob(std::u16string_view name)
{
    if (name.size() < kExtension.size()) return false;
    std::u16string_view tail = name.substr(name.size() - kExtension.size());
    return EqualsNoCase(tail, u".job");
}

std::string Line(std::string_view key, std::u16string_view value)
{
    std::string line(key);
    line += '=';
    line += Utf16ToUtf8(value);
    line += '\n';
    return line;
}

std::string Line(std::string_view key, std::uint64_t value)
{
    std::string line(key);
    line += '=';
    line += std::to_string(value);
    line += '\n';
    return line;
}

template <class T>
bool ParseNumber(std::string_view text, T& value)
{
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string EncodeTrigger(const TASK_TRIGGER& t)
{
    WORD interval = t.TriggerType == TASK_TIME_TRIGGER_DAILY    ? t.Type.Daily.DaysInterval
                    : t.TriggerType == TASK_TIME_TRIGGER_WEEKLY ? t.Type.Weekly.WeeksInterval
                                                                : 0;
    WORD days = t.TriggerType == TASK_TIME_TRIGGER_WEEKLY ? t.Type.Weekly.rgfDaysOfTheWeek : 0;
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "Trigger=%d %u %u %u %u %u %u %u %u %u %u %u\n",
                  static_cast<int>(t.TriggerType), static_cast<unsigned>(t.rgFlags), t.wBeginYear, t.wBeginMonth,
                  t.wBeginDay, t.wEndYear, t.wEndMonth, t.wEndDay, t.wStartHour, t.wStartMinute, interval, days);
    return buffer;
}

bool DecodeTrigger(std::string_view text, TASK_TRIGGER& t)
{
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        std::size_t blank = text.find(' ');
        fields.push_back(text.substr(0, blank));
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
    }
    if (fields.size() != 12) return false;
    int type = 0;
    WORD words[10] = {};
    DWORD flags = 0;
    if (!ParseNumber(fields[0], type) || !ParseNumber(fields[1], flags)) return false;
    for (int i = 0; i < 10; ++i)
        if (!ParseNumber(fields[static_cast<std::size_t>(i) + 2], words[i])) return false;
    t = TASK_TRIGGER{};
    t.cbTriggerSize = kTaskTriggerSize;
    t.TriggerType = static_cast<TASK_TRIGGER_TYPE>(type);
    t.rgFlags = flags;
    t.wBeginYear = words[0];
    t.wBeginMonth = words[1];
    t.wBeginDay = words[2];
    t.wEndYear = words[3];
    t.wEndMonth = words[4];
    t.wEndDay = words[5];
    t.wStartHour = words[6];
    t.wStartMinute = words[7];
    if (t.TriggerType == TASK_TIME_TRIGGER_DAILY) {
        t.Type.Daily.DaysInterval = words[8];
    } else if (t.TriggerType == TASK_TIME_TRIGGER_WEEKLY) {
        t.Type.Weekly.WeeksInterval = words[8];
        t.Type.Weekly.rgfDaysOfTheWeek = words[9];
    }
    return ValidateTrigger(t) == S_OK;
}

std::string Encode(const WorkItemRecord& r)
{
    std::string out(kHeader);
    out += '\n';
    out += Line("Comment", r.comment);
    out += Line("Account", r.account);
    out += Line("PasswordGiven", r.passwordGiven ? 1u : 0u);
    out += Line("Flags", r.flags);
    out += Line("Application", r.application);
    out += Line("Parameters", r.parameters);
    out += Line("WorkingDirectory", r.workingDirectory);
    out += Line("Priority", r.priority);
    out += Line("MaxRunTime", r.maxRunTime);
    for (const TASK_TRIGGER& trigger : r.triggers) out += EncodeTrigger(trigger);
    out += Line("MostRecentRun", r.mostRecentRun);
    return out;
}

bool Decode(std::string_view text, WorkItemRecord& r)
{
    r = WorkItemRecord{};
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos || text.substr(0, end) != kHeader) return false;
    text.remove_prefix(end + 1);
    while (!text.empty()) {
        end = text.find('\n');
        if (end == std::string_view::npos) return false; // a cut file
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        bool ok = true;
        if (key == "Comment") r.comment = Utf8ToUtf16(value);
        else if (key == "Account") r.account = Utf8ToUtf16(value);
        else if (key == "PasswordGiven") { unsigned v = 0; ok = ParseNumber(value, v); r.passwordGiven = v != 0; }
        else if (key == "Flags") ok = ParseNumber(value, r.flags);
        else if (key == "Application") r.application = Utf8ToUtf16(value);
        else if (key == "Parameters") r.parameters = Utf8ToUtf16(value);
        else if (key == "WorkingDirectory") r.workingDirectory = Utf8ToUtf16(value);
        else if (key == "Priority") ok = ParseNumber(value, r.priority);
        else if (key == "MaxRunTime") ok = ParseNumber(value, r.maxRunTime);
        else if (key == "MostRecentRun") ok = ParseNumber(value, r.mostRecentRun);
        else if (key == "Trigger") {
            TASK_TRIGGER trigger;
            ok = r.triggers.size() < kMaxTriggers && DecodeTrigger(value, trigger);
            if (ok) r.triggers.push_back(trigger);
        }
        // Unknown keys are left for a newer writer.
        if (!ok) return false;
    }
    return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool ValidDate(WORD year, WORD month, WORD day)
{
    return year >= 1601 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

std::u16string TwoDigits(unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02u", value % 100);
    return Utf8ToUtf16(buffer);
}

std::u16string Date(WORD year, WORD month, WORD day)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", year, month, day);
    return Utf8ToUtf16(buffer);
}

} // namespace

bool CanonicalName(std::u16string_view name, std::u16string& canonical)
{
    if (EndsWithJob(name)) name.remove_suffix(kExtension.size());
    if (name.empty() || name.size() > kMaxName || name.front() == u'.') return false;
    for (char16_t c : name)
        if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return false;
    canonical.assign(name);
    return true;
}

std::u16string FileNameOf(const std::u16string& canonical) { return canonical + u".job"; }

std::string ItemPath(const std::u16string& canonical)
{
    return StatePath(std::string(kFolder)) + "/" + Utf16ToUtf8(FileNameOf(canonical));
}

StoreLock::StoreLock()
{
    if (DWORD err = EnsureStateFolder(kFolder)) {
        m_result = HRESULT_FROM_WIN32(err);
        return;
    }
    std::string path = StatePath(std::string(kFolder)) + "/.lock";
    files::CheckedFile file = files::CheckedFile::OpenForWrite(path, O_CREAT, 0600, kLockFileNoCap);
    if (!file) {
        m_result = HRESULT_FROM_WIN32(file.Error());
        return;
    }
    m_fd = file.Release();
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        m_result = HResultFromErrno(errno);
        ::close(m_fd);
        m_fd = -1;
        return;
    }
}

StoreLock::~StoreLock()
{
    if (m_fd >= 0) ::close(m_fd); // releases the lock
}

bool ItemExists(const std::u16string& canonical)
{
    struct stat st {};
    return ::lstat(ItemPath(canonical).c_str(), &st) == 0;
}

HRESULT ReadItem(const std::u16string& canonical, WorkItemRecord& record)
{
    files::CheckedFile file = files::CheckedFile::OpenForRead(ItemPath(canonical), kMaxWorkItemSize);
    if (file.Fault() == files::CheckedFault::Missing) return TS_E_WORK_ITEM_NOT_FOUND;
    if (!file) return HRESULT_FROM_WIN32(file.Error());
    std::string text;
    if (const DWORD rc = file.ReadAll(text); rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    if (!Decode(text, record)) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    return S_OK;
}

HRESULT WriteItem(const std::u16string& canonical, const WorkItemRecord& record)
{
    const std::string bytes = Encode(record);
    if (bytes.size() > kMaxWorkItemSize) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE); // it could never be read back
    return HRESULT_FROM_WIN32(files::WriteAtomically(ItemPath(canonical), bytes, 0600));
}

HRESULT DeleteItem(const std::u16string& canonical)
{
    if (::unlink(ItemPath(canonical).c_str()) == 0) return S_OK;
    return errno == ENOENT ? TS_E_WORK_ITEM_NOT_FOUND : HResultFromErrno(errno);
}

HRESULT ListItems(std::vector<std::u16string>& fileNames)
{
    fileNames.clear();
    std::string folder = StatePath(std::string(kFolder));
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return errno == ENOENT ? S_OK : HResultFromErrno(errno);
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.empty() || name.front() == '.' || name.size() <= kExtension.size() ||
            name.substr(name.size() - kExtension.size()) != kExtension)
            continue;
        fileNames.push_back(Utf8ToUtf16(name));
    }
    ::closedir(dir);
    std::sort(fileNames.begin(), fileNames.end());
    return S_OK;
}

HRESULT ValidateTrigger(const TASK_TRIGGER& t)
{
    if (t.cbTriggerSize != kTaskTriggerSize) return E_INVALIDARG;
    if (!ValidDate(t.wBeginYear, t.wBeginMonth, t.wBeginDay)) return E_INVALIDARG;
    if (t.wStartHour > 23 || t.wStartMinute > 59) return E_INVALIDARG;
    if ((t.rgFlags & ~(TASK_TRIGGER_FLAG_HAS_END_DATE | TASK_TRIGGER_FLAG_DISABLED)) != 0) return E_INVALIDARG;
    if (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) {
        if (!ValidDate(t.wEndYear, t.wEndMonth, t.wEndDay)) return E_INVALIDARG;
        auto begin = std::make_tuple(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
        auto end = std::make_tuple(t.wEndYear, t.wEndMonth, t.wEndDay);
        if (end < begin) return E_INVALIDARG;
    }
    switch (t.TriggerType) {
    case TASK_TIME_TRIGGER_ONCE:
        return S_OK;
    case TASK_TIME_TRIGGER_DAILY:
        return t.Type.Daily.DaysInterval >= 1 ? S_OK : E_INVALIDARG;
    case TASK_TIME_TRIGGER_WEEKLY:
        if (t.Type.Weekly.WeeksInterval < 1) return E_INVALIDARG;
        if (t.Type.Weekly.rgfDaysOfTheWeek == 0 || (t.Type.Weekly.rgfDaysOfTheWeek & ~0x7Fu) != 0)
            return E_INVALIDARG;
        return S_OK;
    case TASK_TIME_TRIGGER_MONTHLYDATE:
    case TASK_TIME_TRIGGER_MONTHLYDOW:
    case TASK_EVENT_TRIGGER_ON_IDLE:
    case TASK_EVENT_TRIGGER_AT_SYSTEMSTART:
    case TASK_EVENT_TRIGGER_AT_LOGON:
        return E_NOTIMPL;
    }
    return E_INVALIDARG;
}

std::u16string DescribeTrigger(const TASK_TRIGGER& t)
{
    std::u16string text = u"At " + TwoDigits(t.wStartHour) + u":" + TwoDigits(t.wStartMinute);
    if (t.TriggerType == TASK_TIME_TRIGGER_ONCE) {
        text += u" on " + Date(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
    } else {
        if (t.TriggerType == TASK_TIME_TRIGGER_DAILY) {
            WORD n = t.Type.Daily.DaysInterval;
            text += n == 1 ? std::u16string(u" every day") : u" every " + Utf8ToUtf16(std::to_string(n)) + u" days";
        } else {
            static constexpr const char16_t* kDays[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
            std::u16string days;
            // Monday first, as people read a week.
            for (int i = 1; i <= 7; ++i) {
                int bit = i % 7;
                if (t.Type.Weekly.rgfDaysOfTheWeek & (1u << bit)) {
                    if (!days.empty()) days += u", ";
                    days += kDays[bit];
                }
            }
            WORD n = t.Type.Weekly.WeeksInterval;
            text += u" every " + days +
                    (n == 1 ? std::u16string(u" of every week") : u" of every " + Utf8ToUtf16(std::to_string(n)) + u" weeks");
        }
        text += u", starting " + Date(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
        if (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) text += u", ending " + Date(t.wEndYear, t.wEndMonth, t.wEndDay);
    }
    if (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) text += u" (disabled)";
    return text;
}

} // namespace plat::tsdetail
