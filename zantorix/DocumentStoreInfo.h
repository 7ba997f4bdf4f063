#pragma once
// What the information file of a document store holds: the store (its GUID and
// saved-document records) and the state change whose documents it keeps.
#include <memory>

#include "platform/base/Clock.h"
#include "zantorix/InternalDocumentStore.h"
#include "zantorix/StateChangeInstance.h"

class CDocumentStoreInfo {
public:
    // Owns a new store and a new state-change record stamped with the clock's
    // time (the process clock when null).
    explicit CDocumentStoreInfo(const plat::IClock* clock = nullptr)
        : m_ownedChange(std::make_unique<CStateChangeInstance>(clock)),
          m_ownedStore(std::make_unique<CInternalDocumentStore>(clock)), m_change(m_ownedChange.get()),
          m_store(m_ownedStore.get())
    {
    }
    // Refers to the two (the record may be null) without owning them.
    CDocumentStoreInfo(CStateChangeInstance* change, CInternalDocumentStore* store) noexcept
        : m_change(change), m_store(store)
    {
    }
    CDocumentStoreInfo(const CDocumentStoreInfo&) = delete;
    CDocumentStoreInfo& operator=(const CDocumentStoreInfo&) = delete;

    CStateChangeInstance* GetStateChangeInstance() const noexcept { return m_change; }
    CInternalDocumentStore* GetInternalDocumentStore() const noexcept { return m_store; }

private:
    std::unique_ptr<CStateChangeInstance> m_ownedChange;
    std::unique_ptr<CInternalDocumentStore> m_ownedStore;
    CStateChangeInstance* m_change;
    CInternalDocumentStore* m_store;
};
