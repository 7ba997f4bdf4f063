#pragma once
// Handing an interface pointer to another thread of the process: the sender puts
// it in a stream, the receiver takes it out once. The stream holds one reference
// to the object until the receiver takes it (or the stream is released unread).
// Every object lives in this process, so nothing is copied.
#include "platform/com/Unknown.h"

inline constexpr HRESULT CO_E_OBJNOTCONNECTED = static_cast<HRESULT>(0x800401FDu);

struct IStream : IUnknown {
    static constexpr IID kIID = MakeGuid("0000000C-0000-0000-C000-000000000046");
    using Base = IUnknown;
};

namespace plat {

// A new stream holding the object's iid interface. E_INVALIDARG for a null
// object or out pointer; the object's QueryInterface failure as it is.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, IStream** stream);
// The stream's object as iid, and the caller's reference to the stream released,
// whether or not this succeeds. E_INVALIDARG for a null stream or out pointer (the
// stream is then left alone); CO_E_OBJNOTCONNECTED for a stream already read or
// not made here; the object's QueryInterface failure as it is.
HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID iid, void** object);

} // namespace plat
