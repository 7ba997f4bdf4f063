#include "platform/power/PowerJournal.h"

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/power/StateFile.h"
#include "platform/stateroot/StateRoot.h"

namespace {

bool ParseTicks(std::string_view text, FILETIME* value)
{
    if (text.empty() || text.size() > 19) return false;
    FILETIME v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<FILETIME>(c - '0');
    }
    *value = v;
    return true;
}

} // namespace

namespace plat {

std::string PowerJournalPath() { return StatePath("power/journal.log"); }

DWORD RecordPowerAction(std::string_view action, std::string_view detail)
{
    DWORD rc = EnsureStateFolder("power");
    if (rc != ERROR_SUCCESS) return rc;
    std::string line = std::to_string(Clock().Now()) + "\t";
    for (char c : action) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    line += '\t';
    for (char c : detail) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    // One write with O_APPEND keeps lines of several processes whole; the lock
    // keeps a clear from racing an append.
    power::StateFileLock lock(PowerJournalPath() + ".lock");
    if (lock.Error() != ERROR_SUCCESS) return lock.Error();
    return power::AppendStateFile(PowerJournalPath(), line);
}

DWORD ReadPowerJournal(std::vector<PowerJournalEntry>* entries)
{
    if (!entries) return ERROR_INVALID_PARAMETER;
    entries->clear();
    std::string text;
    const DWORD rc = power::ReadStateFile(PowerJournalPath(), kPowerJournalMaxReadSize, &text);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break; // a line still being written
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        const auto tab1 = line.find('\t');
        const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        PowerJournalEntry entry;
        if (tab2 == std::string_view::npos || !ParseTicks(line.substr(0, tab1), &entry.time)) continue;
        entry.action = std::string(line.substr(tab1 + 1, tab2 - tab1 - 1));
        entry.detail = std::string(line.substr(tab2 + 1));
        entries->push_back(std::move(entry));
    }
    return ERROR_SUCCESS;
}

DWORD ClearPowerJournal()
{
    DWORD rc = EnsureStateFolder("power");
    if (rc != ERROR_SUCCESS) return rc;
    power::StateFileLock lock(PowerJournalPath() + ".lock");
    if (lock.Error() != ERROR_SUCCESS) return lock.Error();
    return power::WriteStateFile(PowerJournalPath(), "", kPowerJournalMaxReadSize);
}

} // namespace plat
