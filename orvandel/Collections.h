#pragma once
// The library's collections and their enumerators over the landed CCollection.
//
// A collection class (processes, windows, menu items) is a CCollection over its
// interface with the member table, the private interface and, where the class
// has it, ISupportErrorInfo. Its enumerator follows the original engine's rules:
// the first item is current before the first MoveNext; MoveNext answers FALSE
// at the end; Current at the end gives DISP_E_BADINDEX. An enumerator whose
// collection changed after it was attached answers E_CHANGED_STATE.
#include <memory>

#include "common/Collection.h"
#include "orvandel/DispHelpers.h"
#include "orvandel/OrvandelModule.h"

namespace orvandel {

template <class Derived, class I, class TItem, const CLSID& Clsid, bool kErrorInfo>
class COrvandelCollection : public CCollection<I, TItem>, public IOrvandelObject, public ISupportErrorInfo,
                            public CErrorDispatcher<I::kIID> {
public:
    using Items = CCollection<I, TItem>;
    using Errors = CErrorDispatcher<I::kIID>;
    static constexpr const CLSID& kClsid = Clsid;

    HRESULT QueryInterface(REFIID iid, void** object) override { return Items::QueryInterface(iid, object); }
    ULONG AddRef() override { return Items::AddRef(); }
    ULONG Release() override { return Items::Release(); }
    HRESULT GetIDsOfNames(REFIID riid, const char16_t* const* names, UINT count, LCID, DISPID* ids) override
    {
        return m_table.GetIDsOfNames(riid, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override
    {
        return m_table.Invoke(id, riid, flags, params, result, excepInfo, argErr);
    }
    void* ImplementationOf(REFCLSID clsid) noexcept override
    {
        return clsid == Clsid ? static_cast<void*>(static_cast<Derived*>(this)) : nullptr;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == I::kIID ? S_OK : S_FALSE; }

    // The collection's own Count and Item, failures reported for its interface.
    HRESULT Count(ULONG* count) override
    {
        if (count == nullptr) return Errors::DispatchError(E_POINTER);
        return Items::Count(count);
    }
    HRESULT Item(ULONG index, TItem** item) override
    {
        if (item == nullptr) return Errors::DispatchError(E_POINTER);
        return Items::Item(index, item);
    }

protected:
    explicit COrvandelCollection(std::vector<plat::DispMember> extra) : m_table(Members(std::move(extra)))
    {
        LockModule();
    }
    ~COrvandelCollection() override { UnlockModule(); }

    void* QueryExtraInterface(REFIID iid) override
    {
        if (iid == IOrvandelObject::kIID) return static_cast<IOrvandelObject*>(this);
        if (kErrorInfo && iid == ISupportErrorInfo::kIID) return static_cast<ISupportErrorInfo*>(this);
        return nullptr;
    }

private:
    std::vector<plat::DispMember> Members(std::vector<plat::DispMember> extra)
    {
        extra.push_back({u"Count", 1, DISPATCH_PROPERTYGET, 0, 0, [this](plat::CDispArgs&) -> plat::DispResult {
                             ULONG n = 0;
                             const HRESULT hr = Count(&n);
                             return disp::Result(hr, VARIANT::FromUI4(n));
                         }});
        extra.push_back({u"Item", 2, DISPATCH_PROPERTYGET, 1, 0, [this](plat::CDispArgs& args) -> plat::DispResult {
                             ULONG index = 0;
                             if (const HRESULT hr = disp::UI4(args, 0, index); FAILED(hr)) return hr;
                             CComPtr<TItem> item;
                             const HRESULT hr = Item(index, item.Receive());
                             return disp::Object(hr, item);
                         }});
        return extra;
    }

    plat::CDispatchTable m_table;
};

// An enumerator over a collection of the library. kNullOut is what a null out
// pointer gives.
template <class Derived, class IEnum, const CLSID& Clsid, class ICollection, HRESULT kNullOut, class... Extra>
class CEnumCollectionImpl : public COrvandelObject<Derived, IEnum, Clsid, Extra...> {
public:
    using ItemType = typename IEnum::ItemType;
    using Items = CCollection<ICollection, ItemType>;
    using Errors = CErrorDispatcher<IEnum::kIID>;

    // Attaches the enumerator: E_INVALIDARG for no collection, E_FAIL when attached already.
    HRESULT Init(Items* items)
    {
        if (items == nullptr) return E_INVALIDARG;
        if (m_cursor) return E_FAIL;
        try {
            m_cursor = items->CreateEnumerator();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        m_items = items;
        m_position = 0;
        m_beforeFirst = true;
        return S_OK;
    }

    HRESULT get_Current(ItemType** item) override
    {
        if (item == nullptr) return Errors::DispatchError(kNullOut);
        *item = nullptr;
        return Errors::DispatchError(Current(item));
    }
    HRESULT MoveNext(VARIANT_BOOL* more) override
    {
        if (more == nullptr) return Errors::DispatchError(kNullOut);
        *more = VARIANT_FALSE;
        return Errors::DispatchError(Next(more));
    }

protected:
    CEnumCollectionImpl()
        : COrvandelObject<Derived, IEnum, Clsid, Extra...>({
              {u"Current", 1, DISPATCH_PROPERTYGET, 0, 0,
               [this](plat::CDispArgs&) -> plat::DispResult {
                   CComPtr<ItemType> item;
                   const HRESULT hr = get_Current(item.Receive());
                   return disp::Object(hr, item);
               }},
              {u"MoveNext", 2, DISPATCH_METHOD, 0, 0,
               [this](plat::CDispArgs&) -> plat::DispResult {
                   VARIANT_BOOL more = VARIANT_FALSE;
                   const HRESULT hr = MoveNext(&more);
                   return disp::Result(hr, disp::FromBool(more));
               }},
          })
    {
    }

private:
    ULONG Size() const
    {
        ULONG n = 0;
        m_items->Items::Count(&n);
        return n;
    }
    HRESULT Next(VARIANT_BOOL* more)
    {
        if (!m_cursor) return E_FAIL;
        if (m_cursor->IsOutdated()) return E_CHANGED_STATE;
        const ULONG size = Size();
        if (m_position >= size) return S_OK;
        if (m_beforeFirst) {
            m_beforeFirst = false;
        } else {
            ++m_position;
        }
        *more = m_position < size ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Current(ItemType** item)
    {
        if (!m_cursor) return E_FAIL;
        if (m_cursor->IsOutdated()) return E_CHANGED_STATE;
        if (m_position >= Size()) return DISP_E_BADINDEX;
        return m_items->Items::Item(m_position, item);
    }

    // Keeps the collection alive and tells when it changed.
    std::unique_ptr<typename Items::CEnumerator> m_cursor;
    Items* m_items = nullptr;
    ULONG m_position = 0;
    bool m_beforeFirst = false;
};

class CEnumProcessCollection final
    : public CEnumCollectionImpl<CEnumProcessCollection, IEnumProcessCollection, CLSID_EnumProcessCollection,
                                 IProcessCollection, E_POINTER, ISupportErrorInfo> {
public:
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override
    {
        return iid == IEnumProcessCollection::kIID ? S_OK : S_FALSE;
    }
};
class CEnumWindowCollection final
    : public CEnumCollectionImpl<CEnumWindowCollection, IEnumWindowCollection, CLSID_EnumWindowCollection,
                                 IWindowCollection, E_INVALIDARG> {};
class CEnumMenu final
    : public CEnumCollectionImpl<CEnumMenu, IEnumMenu, CLSID_EnumMenu, IOSMenu, E_POINTER> {};

// GetEnumerator of a collection: a new enumerator by activation, attached.
template <class Enum, class IEnum, class Items>
HRESULT MakeEnumerator(Items* items, IEnum** out)
{
    CComPtr<IEnum> made;
    Enum* impl = nullptr;
    HRESULT hr = CreateLibraryObject<Enum>(made, &impl);
    if (FAILED(hr)) return hr;
    hr = impl->Init(items);
    if (FAILED(hr)) return hr;
    *out = made.Detach();
    return S_OK;
}

} // namespace orvandel
