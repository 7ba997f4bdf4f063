#pragma once
// A locale named in the three forms the culture helper needs: the tag text (the
// folder of satellite string files), the C run-time locale name used for date and
// number formatting, and the thread locale. A tag owns its parent, and so the
// whole chain above it.
#include <cstdint>
#include <memory>
#include <string>

class CLocaleTag {
public:
    CLocaleTag() = default;
    virtual ~CLocaleTag();
    CLocaleTag(const CLocaleTag&) = delete;
    CLocaleTag& operator=(const CLocaleTag&) = delete;

    virtual CLocaleTag* GetParent() const;
    // Such as "English_United States.1252".
    virtual std::u16string GetCLocaleString() const;
    virtual std::u16string GetTag() const;
    // Makes the locale the calling thread's locale.
    virtual void UpdateThreadLocale() = 0;
    // The ANSI code page.
    virtual std::uint32_t GetCodePage() const;
    // Takes ownership of the new parent; the old one is deleted unless it is the
    // new one.
    virtual void SetParent(std::unique_ptr<CLocaleTag> parent);
    virtual void SetCLocaleString(std::u16string name);
    virtual void SetTag(std::u16string tag);
    virtual void SetCodePage(std::uint32_t codePage);

private:
    std::unique_ptr<CLocaleTag> m_parent;
    std::u16string m_cLocaleString;
    std::u16string m_tag;
    std::uint32_t m_codePage = 0;
};
