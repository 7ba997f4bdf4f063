#pragma once
// The two files of usage prediction in the service's data folder: "usage.txt",
// the history of finished days, and "partial.txt", the day in progress. Reads go
// through the checked open (no link followed, regular files only, a size cap);
// writes replace the whole file at once (a temporary file renamed over it), so a
// crash leaves the old content or the new one.
#include <cstdint>
#include <optional>
#include <string>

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

    std::string UsagePath() const { return m_usagePath; }
    std::string PartialPath() const { return m_partialPath; }

private:
    static std::optional<std::string> Read(const std::string& path, std::uint64_t cap);

    std::string m_usagePath;
    std::string m_partialPath;
};
