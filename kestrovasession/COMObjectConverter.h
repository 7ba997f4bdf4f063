#pragma once
// CCOMObjectConverter: copies the service's script objects (read across the
// process boundary) into the scripting library's values that the session's
// state-change operation runs. A conversion stops at the first failing read,
// logs the getter that failed, and leaves the caller's list empty: the
// operation keeps the scripts it had.
#include <memory>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "zantorix/DocumentScript.h"
#include "zantorix/StateChangeScript.h"

class CCOMObjectConverter {
public:
    // Text, name and language (stored unchanged). E_POINTER for null.
    HRESULT InitFromIScript(IScript* source, CScript& target);
    // The save script as above, then the kinds of change, the friendly name, the
    // restore script and its language, and the three pattern lists. E_POINTER for
    // null; E_FAIL for a pattern getter that gives no array.
    HRESULT InitFromIScript(IDocumentScript* source, CDocumentScript& target);

    // One new object per non-null item, in the collection's order; on failure the
    // vector is left empty (what was made is deleted) and the error returned.
    HRESULT InitFromIScriptCollectionT(IStateChangeScriptCollection* collection,
                                       std::vector<std::unique_ptr<CStateChangeScript>>& scripts);
    HRESULT InitFromIScriptCollectionT(IDocumentScriptCollection* collection,
                                       std::vector<std::unique_ptr<CDocumentScript>>& scripts);

private:
    template <class Coll, class Item, class Target>
    HRESULT ConvertCollection(Coll* collection, std::vector<std::unique_ptr<Target>>& scripts);

    QX_CLASS_LOGGER("KestrovaSession.COMObjectConverter")
};
