#include "platform/com/remote/testsupport/RawFrames.h"

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>

#include "platform/com/remote/RemoteCore.h"

namespace plat::remote::testing {

namespace {

std::string Flat(capnp::MessageBuilder& message)
{
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// The pointer index of a field, from its schema.
template <class Struct>
std::uint16_t PointerIndex(const char* field)
{
    return static_cast<std::uint16_t>(capnp::Schema::from<Struct>().getFieldByName(field).getProto().getSlot().getOffset());
}

} // namespace

std::string BootstrapFrame()
{
    capnp::MallocMessageBuilder message;
    message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
    return Flat(message);
}

std::string ActivateFrame(std::uint32_t question, REFCLSID clsid, REFIID iid)
{
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(question);
    call.getTarget().initPromisedAnswer().setQuestionId(0);
    call.setInterfaceId(capnp::typeId<wire::Activator>());
    call.setMethodId(0);
    auto params = call.initParams().getContent().initAs<wire::Activator::ActivateParams>();
    params.setClsid(GuidBytes(clsid));
    params.setIid(GuidBytes(iid));
    return Flat(message);
}

std::string PipelinedCallFrame(std::uint32_t question, std::uint32_t activation, std::uint64_t interfaceId,
                               std::uint16_t methodId, const std::function<void(capnp::AnyPointer::Builder)>& params)
{
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(question);
    auto target = call.getTarget().initPromisedAnswer();
    target.setQuestionId(activation);
    // The object is the activation's results.ref.cap.
    auto transform = target.initTransform(2);
    transform[0].setGetPointerField(PointerIndex<wire::Activator::ActivateResults>("ref"));
    transform[1].setGetPointerField(PointerIndex<wire::ObjRef>("cap"));
    call.setInterfaceId(interfaceId);
    call.setMethodId(methodId);
    params(call.initParams().getContent());
    return Flat(message);
}

std::string FinishFrame(std::uint32_t question)
{
    capnp::MallocMessageBuilder message;
    auto finish = message.initRoot<capnp::rpc::Message>().initFinish();
    finish.setQuestionId(question);
    finish.setReleaseResultCaps(true);
    return Flat(message);
}

std::size_t DeclaredBytes(const std::string& frame)
{
    auto word = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(frame.at(at + static_cast<std::size_t>(i)));
        return v;
    };
    const std::uint32_t segments = word(0) + 1;
    std::size_t words = 0;
    for (std::uint32_t i = 0; i < segments; ++i) words += word(4 + 4 * i);
    return words * sizeof(capnp::word);
}

} // namespace plat::remote::testing
