#pragma once
// IUnknown, the smart pointer CComPtr and CUnknownImpl, the reference counting and
// QueryInterface every object of this COM-lite shares.
//
// An interface is an abstract struct that derives from IUnknown (or from another
// interface) and names its identity and base:
//   struct IFoo : IUnknown {
//       static constexpr IID kIID = MakeGuid("...");
//       using Base = IUnknown;
//       virtual HRESULT Bar() = 0;
//   };
// An object derives from CUnknownImpl<IFoo, IOther...>; QueryInterface then answers
// IUnknown, every listed interface and each of their bases (walked through Base).
// Objects start with no reference; MakeComObject hands out the first one, and the
// last Release deletes the object.
#include <atomic>
#include <type_traits>
#include <utility>

#include "platform/base/WinError.h"
#include "platform/com/Guid.h"

struct IUnknown {
    static constexpr IID kIID = MakeGuid("00000000-0000-0000-C000-000000000046");

    // E_POINTER for a null out pointer; otherwise the interface with a reference added
    // and S_OK, or a null out pointer and E_NOINTERFACE.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::kIID;

template <class I>
constexpr const IID& uuidof() noexcept
{
    return I::kIID;
}

namespace plat::detail {
template <class I>
constexpr bool InterfaceChainHas(REFIID iid) noexcept
{
    if (iid == I::kIID) return true;
    if constexpr (requires { typename I::Base; }) {
        return InterfaceChainHas<typename I::Base>(iid);
    } else {
        return false;
    }
}
} // namespace plat::detail

// A reference to a COM object: AddRef on copy, Release on destruction.
template <class T>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(std::nullptr_t) noexcept {}
    CComPtr(T* p) noexcept : m_p(p)
    {
        if (m_p) m_p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.m_p) {}
    CComPtr(CComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    template <class U>
        requires std::is_convertible_v<U*, T*>
    CComPtr(const CComPtr<U>& other) noexcept : CComPtr(static_cast<T*>(other.Get()))
    {
    }
    ~CComPtr() { Reset(); }

    CComPtr& operator=(const CComPtr& other) noexcept
    {
        CComPtr(other).Swap(*this);
        return *this;
    }
    CComPtr& operator=(CComPtr&& other) noexcept
    {
        CComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    CComPtr& operator=(T* p) noexcept
    {
        CComPtr(p).Swap(*this);
        return *this;
    }
    CComPtr& operator=(std::nullptr_t) noexcept
    {
        Reset();
        return *this;
    }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Releases the reference held (if any).
    void Reset() noexcept
    {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    // Takes over a reference the caller owns (no AddRef).
    void Attach(T* p) noexcept
    {
        Reset();
        m_p = p;
    }
    // Gives up the reference without releasing it.
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    // For an out parameter: releases what is held and returns the slot to fill.
    T** Receive() noexcept
    {
        Reset();
        return &m_p;
    }
    void** ReceiveVoid() noexcept { return reinterpret_cast<void**>(Receive()); }
    // The pointer with a reference added for the caller (E_POINTER for null out).
    HRESULT CopyTo(T** out) const noexcept
    {
        if (out == nullptr) return E_POINTER;
        *out = m_p;
        if (m_p) m_p->AddRef();
        return S_OK;
    }
    template <class U>
    HRESULT QueryInterface(CComPtr<U>& out) const noexcept
    {
        if (!m_p) return E_POINTER;
        return m_p->QueryInterface(U::kIID, out.ReceiveVoid());
    }
    void Swap(CComPtr& other) noexcept { std::swap(m_p, other.m_p); }

    friend bool operator==(const CComPtr& a, const CComPtr& b) noexcept { return a.m_p == b.m_p; }
    friend bool operator==(const CComPtr& a, std::nullptr_t) noexcept { return a.m_p == nullptr; }

private:
    T* m_p = nullptr;
};

// Reference counting and QueryInterface for an object that implements the listed
// interfaces. The count is atomic, so references may be taken and dropped on any
// thread.
template <class First, class... Rest>
class CUnknownImpl : public First, public Rest... {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(static_cast<First*>(this));
        } else if (!Find<First, Rest...>(iid, object)) {
            *object = QueryExtraInterface(iid);
            if (*object == nullptr) return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override
    {
        ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    CUnknownImpl() = default;
    ~CUnknownImpl() override = default;
    CUnknownImpl(const CUnknownImpl&) = delete;
    CUnknownImpl& operator=(const CUnknownImpl&) = delete;

    // Interfaces an object answers beyond its bases (none by default); the returned
    // pointer gets its reference from QueryInterface.
    virtual void* QueryExtraInterface(REFIID) { return nullptr; }

private:
    template <class I, class... More>
    bool Find(REFIID iid, void** object) noexcept
    {
        if (plat::detail::InterfaceChainHas<I>(iid)) {
            *object = static_cast<I*>(this);
            return true;
        }
        if constexpr (sizeof...(More) > 0) {
            return Find<More...>(iid, object);
        } else {
            return false;
        }
    }

    std::atomic<ULONG> m_refs{0};
};

// Creates an object and hands out its first reference.
template <class T, class... A>
CComPtr<T> MakeComObject(A&&... args)
{
    return CComPtr<T>(new T(std::forward<A>(args)...));
}
