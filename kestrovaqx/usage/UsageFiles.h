#pragma once
// The two files of usage prediction in the service's data folder: "usage.txt",
// the history of finished days, and "partial.txt", the day in progress. Reads go
// through the checked open (no link followed, regular files only, a size cap);
// writes replace the whole file at once (a temporary file renamed over it), so a
// crash leaves the old content or the new one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DefaultStreamProvider {
public:
    static constexpr const char16_t* kUsageFile = u"usage.txt";
    static constexpr const char16_t* kPartialFile = u"partial.txt";
    // Far above what the capped history takes (730 records of at most 96 five-digit
    // values); a larger file is no file of ours.
    static constexpr std::uint64_t kMaxUsageBytes = 4u << 20;
    static constexpr std::uint64_t kMaxPartialBytes = 16u << 10;

    explicit DefaultStreamProvider(std::u16string dataDir);

    // The file's text; nullopt when it is missing. A file that cannot be read (a
    // link, anything but a regular file, one over its cap, a failed read) is logged
    // and reads as missing.
    std::optional<std::string> ReadUsage() const;
    std::optional<std::string> ReadPartial() const;
    // Replace the file; a failure raises COSException (logged) and leaves the old
    // file as it was.
    void WriteUsage(const std::string& text) const;
    void WritePartial(const std::string& text) const;
    // Delete the file; whether it was deleted.
    bool RemoveUsage() const;
    bool RemovePartial() const;

    // A roll-over closes a day in three steps so that a crash never loses the
    // day nor appends it twice: the new history goes to "usage.txt.next-<day>"
    // (written at once), "partial.txt" is replaced by the new day (the roll-over
    // counts as made from here on), and the file is renamed to "usage.txt".
    // At start-up, a next file whose day "partial.txt" still holds was never
    // made good and goes; any other one is renamed as its roll-over meant.
    std::string NextUsagePath(unsigned year, unsigned month, unsigned day) const;
    // Writes the next file; a failure raises COSException (logged).
    void WriteNextUsage(const std::string& nextPath, const std::string& text) const;
    // Renames the next file to "usage.txt"; a failure is logged.
    bool CommitNextUsage(const std::string& nextPath) const;
    // The next files present (regular files only), oldest day first.
    std::vector<std::string> NextUsageFiles() const;
    void RemoveNextUsage(const std::string& nextPath) const;

    std::string UsagePath() const { return m_usagePath; }
    std::string PartialPath() const { return m_partialPath; }

private:
    static std::optional<std::string> Read(const std::string& path, std::uint64_t cap);

    std::string m_dataDir;
    std::string m_usagePath;
    std::string m_partialPath;
};
