#pragma once
// The work items on disk: one file "<name>.job" each in the owner-only folder
// Tasks below the state root, written to a temporary file and renamed. A lock file
// in that folder serialises every read-modify-write (the runner recording a start,
// a Save, a Delete), across threads and processes.
//
// A file holds the settings (written by Save) and the run state (written by the
// runner); Save keeps the run state it finds on disk, so neither overwrites the
// other's part.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/taskscheduler/TaskScheduler.h"

namespace plat::tsdetail {

struct WorkItemRecord {
    std::u16string comment;
    std::u16string account;
    bool passwordGiven = false;
    DWORD flags = 0;
    std::u16string application;
    std::u16string parameters;
    std::u16string workingDirectory;
    DWORD priority = NORMAL_PRIORITY_CLASS;
    DWORD maxRunTime = 72 * 3600 * 1000; // the Task Scheduler's default
    std::vector<TASK_TRIGGER> triggers;
    // Run state.
    FILETIME mostRecentRun = 0;
};

// The work item's name without a ".job" ending; false for a name that is not one
// plain file name.
bool CanonicalName(std::u16string_view name, std::u16string& canonical);
std::u16string FileNameOf(const std::u16string& canonical);
std::string ItemPath(const std::u16string& canonical);

// Holds the store's lock (and makes sure the folder exists) while it lives.
class StoreLock {
public:
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    // S_OK, or the failure to take the lock.
    HRESULT Result() const { return m_result; }

private:
    int m_fd = -1;
    HRESULT m_result = S_OK;
};

// The largest work item file read or written (a few hundred bytes is usual).
inline constexpr std::uint64_t kMaxWorkItemSize = 64u << 10;

// Under a StoreLock. TS_E_WORK_ITEM_NOT_FOUND for a missing item,
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a file that does not read, of
// ERROR_FILE_TOO_LARGE for one over kMaxWorkItemSize, of ERROR_ACCESS_DENIED for a
// link, FIFO, folder or anything but a regular file in its place (refused, never
// followed or opened for a blocking read). WriteItem refuses a record whose file
// would pass the cap.
HRESULT ReadItem(const std::u16string& canonical, WorkItemRecord& record);
bool ItemExists(const std::u16string& canonical);
HRESULT WriteItem(const std::u16string& canonical, const WorkItemRecord& record);
HRESULT DeleteItem(const std::u16string& canonical);
// The file names ("<name>.job") of every work item, sorted.
HRESULT ListItems(std::vector<std::u16string>& fileNames);

// E_INVALIDARG unless the record is a trigger this stand-in can run.
HRESULT ValidateTrigger(const TASK_TRIGGER& trigger);
std::u16string DescribeTrigger(const TASK_TRIGGER& trigger);

} // namespace plat::tsdetail
