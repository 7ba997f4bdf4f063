#include "common/IntlHelper/LocaleTag.h"

CLocaleTag::~CLocaleTag() = default;

CLocaleTag* CLocaleTag::GetParent() const { return m_parent.get(); }
std::u16string CLocaleTag::GetCLocaleString() const { return m_cLocaleString; }
std::u16string CLocaleTag::GetTag() const { return m_tag; }
std::uint32_t CLocaleTag::GetCodePage() const { return m_codePage; }

void CLocaleTag::SetParent(std::unique_ptr<CLocaleTag> parent)
{
    if (parent && parent.get() == m_parent.get()) {
        // Already ours: keep one owner.
        (void)parent.release();
        return;
    }
    m_parent = std::move(parent);
}

void CLocaleTag::SetCLocaleString(std::u16string name) { m_cLocaleString = std::move(name); }
void CLocaleTag::SetTag(std::u16string tag) { m_tag = std::move(tag); }
void CLocaleTag::SetCodePage(std::uint32_t codePage) { m_codePage = codePage; }
