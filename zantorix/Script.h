#pragma once
// A script as a value: its source text, its name (also its file name inside a
// scripts folder) and its language. The runner, not this class, decides whether
// a script may run (its signature).
#include <cstdint>
#include <string>

#include "common/QXLog.h"

class CScript {
public:
    enum ScriptLanguageEnum : std::int32_t { VBScript = 0, JScript = 1, NoLanguage = 2 };

    // Script files are small; anything past this is no script of ours.
    static constexpr std::uint64_t kMaxScriptFileBytes = 4 * 1024 * 1024;

    CScript() = default;
    CScript(const CScript& other) = default;
    CScript& operator=(const CScript& other) = default;
    virtual ~CScript() = default;

    const std::u16string& GetText() const noexcept { return m_text; }
    void SetText(const std::u16string& text) { m_text = text; }
    const std::u16string& GetScriptName() const noexcept { return m_name; }
    void SetScriptName(std::u16string name) { m_name = std::move(name); }
    ScriptLanguageEnum GetScriptLang() const noexcept { return m_language; }
    void SetScriptLang(ScriptLanguageEnum language) noexcept { m_language = language; }

    // Replaces the text with the file's UTF-8 content (a byte-order mark stays as
    // U+FEFF, invalid bytes become U+FFFD, the text ends at the first NUL). False,
    // the text unchanged and the refusal logged, when the file cannot be read or
    // is larger than kMaxScriptFileBytes.
    virtual bool LoadTextFromFile(const std::u16string& path);
    // Loads the file of the script's name inside the folder. The name must be a
    // plain file name (no '/', '\\', NUL or ".."): a name read from elsewhere
    // never leads out of the folder.
    virtual bool LoadTextFromDirectory(const std::u16string& folder);
    // Every script class answers true.
    virtual bool ShouldRun(void* context);

    // Names and texts without regard to case, languages exactly.
    bool operator==(const CScript& other) const;

protected:
    void InitFrom(const CScript& other) { *this = other; }

private:
    std::u16string m_text;
    std::u16string m_name;
    ScriptLanguageEnum m_language = NoLanguage;

    QX_CLASS_LOGGER("ScriptExecution.Script")
};

// The language of a configured script (CProtectedAppSettings::ScriptLanguage):
// JavaScript is JScript, VisualBasic VBScript, anything else none.
CScript::ScriptLanguageEnum ScriptLanguageFromSettings(std::int32_t configured) noexcept;
