#pragma once
// CCollection: a COM collection of items of one interface, in insertion order, each
// held with one reference. Interface is the collection's COM interface, which
// declares Item and Count as below; library code fills the collection with Add (not
// part of the COM interface). Enumerators made by library code are told when the
// collection changed under them.
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"

template <class Interface, class ItemInterface>
class CCollection : public CUnknownImpl<Interface> {
public:
    // A forward cursor over the items. Once the collection changes, Next answers
    // E_CHANGED_STATE until Reset.
    class CEnumerator {
    public:
        explicit CEnumerator(CComPtr<CCollection> owner) : m_owner(std::move(owner)) { m_owner->Register(this); }
        ~CEnumerator() { m_owner->Unregister(this); }
        CEnumerator(const CEnumerator&) = delete;
        CEnumerator& operator=(const CEnumerator&) = delete;

        // S_OK with the next item (a reference added for the caller), S_FALSE at the
        // end, E_CHANGED_STATE when outdated, E_POINTER for a null out pointer.
        HRESULT Next(ItemInterface** item)
        {
            if (item == nullptr) return E_POINTER;
            *item = nullptr;
            std::lock_guard lock(m_owner->m_mutex);
            if (m_outdated) return E_CHANGED_STATE;
            if (m_position >= m_owner->m_items.size()) return S_FALSE;
            return m_owner->m_items[m_position++].CopyTo(item);
        }
        void Reset()
        {
            std::lock_guard lock(m_owner->m_mutex);
            m_position = 0;
            m_outdated = false;
        }
        bool IsOutdated() const
        {
            std::lock_guard lock(m_owner->m_mutex);
            return m_outdated;
        }

    private:
        friend class CCollection;
        CComPtr<CCollection> m_owner;
        std::size_t m_position = 0;
        bool m_outdated = false;
    };

    // E_POINTER for a null out pointer; E_INVALIDARG when the index is not below the
    // count (indices start at 0); otherwise the item with a reference added.
    HRESULT Item(ULONG index, ItemInterface** item) override
    {
        if (item == nullptr) return E_POINTER;
        *item = nullptr;
        std::lock_guard lock(m_mutex);
        if (index >= m_items.size()) return E_INVALIDARG;
        return m_items[index].CopyTo(item);
    }

    // E_POINTER for a null out pointer; E_FAIL when the count does not fit 32 bits.
    HRESULT Count(ULONG* count) override
    {
        if (count == nullptr) return E_POINTER;
        std::lock_guard lock(m_mutex);
        if (m_items.size() > std::numeric_limits<ULONG>::max()) return E_FAIL;
        *count = static_cast<ULONG>(m_items.size());
        return S_OK;
    }

    // Appends the item with one reference of the collection's own and marks every
    // live enumerator outdated. E_POINTER for null.
    HRESULT Add(ItemInterface* item)
    {
        if (item == nullptr) return E_POINTER;
        try {
            std::lock_guard lock(m_mutex);
            m_items.emplace_back(item);
            for (CEnumerator* e : m_enumerators) e->m_outdated = true;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    std::unique_ptr<CEnumerator> CreateEnumerator() { return std::make_unique<CEnumerator>(CComPtr<CCollection>(this)); }

protected:
    CCollection() = default;
    ~CCollection() override = default; // releases every item

private:
    void Register(CEnumerator* e)
    {
        std::lock_guard lock(m_mutex);
        m_enumerators.push_back(e);
    }
    void Unregister(CEnumerator* e)
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_enumerators, e);
    }

    mutable std::mutex m_mutex;
    std::vector<CComPtr<ItemInterface>> m_items;
    std::vector<CEnumerator*> m_enumerators;
};
