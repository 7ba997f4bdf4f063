#include "platform/com/Marshal.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/WinError.h"

namespace {

struct IProbe : IUnknown {
    static constexpr IID kIID = MakeGuid("22222222-0000-0000-0000-0000000000D1");
    using Base = IUnknown;
};
struct IOther : IUnknown {
    static constexpr IID kIID = MakeGuid("22222222-0000-0000-0000-0000000000D2");
    using Base = IUnknown;
};
class CProbe final : public CUnknownImpl<IProbe> {};

ULONG References(IUnknown* object)
{
    object->AddRef();
    return object->Release();
}

TEST(InterfaceStream, HoldsOneReferenceThatTheFirstReaderTakesOnAnotherThread)
{
    const CComPtr<CProbe> probe = MakeComObject<CProbe>();
    IStream* stream = nullptr;
    ASSERT_EQ(plat::CoMarshalInterThreadInterfaceInStream(IProbe::kIID, probe.Get(), &stream), S_OK);
    EXPECT_EQ(References(probe.Get()), 2u);
    stream->AddRef(); // kept to try a second read

    CComPtr<IProbe> received;
    std::thread([&] {
        EXPECT_EQ(plat::CoGetInterfaceAndReleaseStream(stream, IProbe::kIID, received.ReceiveVoid()), S_OK);
    }).join();
    EXPECT_EQ(received.Get(), static_cast<IProbe*>(probe.Get()));
    EXPECT_EQ(References(probe.Get()), 2u); // ours and the reader's; the stream's went to the reader

    // Consumed: a second read gets nothing, and releases the stream too.
    void* again = reinterpret_cast<void*>(1);
    EXPECT_EQ(plat::CoGetInterfaceAndReleaseStream(stream, IProbe::kIID, &again), CO_E_OBJNOTCONNECTED);
    EXPECT_EQ(again, nullptr);
}

TEST(InterfaceStream, FailuresAndAStreamReleasedUnreadGiveTheReferenceBack)
{
    const CComPtr<CProbe> probe = MakeComObject<CProbe>();
    IStream* stream = nullptr;
    EXPECT_EQ(plat::CoMarshalInterThreadInterfaceInStream(IProbe::kIID, nullptr, &stream), E_INVALIDARG);
    EXPECT_EQ(plat::CoMarshalInterThreadInterfaceInStream(IProbe::kIID, probe.Get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(plat::CoMarshalInterThreadInterfaceInStream(IOther::kIID, probe.Get(), &stream), E_NOINTERFACE);
    EXPECT_EQ(stream, nullptr);

    ASSERT_EQ(plat::CoMarshalInterThreadInterfaceInStream(IProbe::kIID, probe.Get(), &stream), S_OK);
    void* other = nullptr;
    EXPECT_EQ(plat::CoGetInterfaceAndReleaseStream(stream, IOther::kIID, &other), E_NOINTERFACE);
    EXPECT_EQ(References(probe.Get()), 1u);

    ASSERT_EQ(plat::CoMarshalInterThreadInterfaceInStream(IProbe::kIID, probe.Get(), &stream), S_OK);
    stream->Release();
    EXPECT_EQ(References(probe.Get()), 1u);
    EXPECT_EQ(plat::CoGetInterfaceAndReleaseStream(nullptr, IProbe::kIID, &other), E_INVALIDARG);
}

} // namespace
