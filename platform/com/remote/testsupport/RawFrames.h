#pragma once
// The wire of the remoting layer as a peer writes it that does not run the RPC
// system: its bootstrap, an activation on it, and calls pipelined on the
// activated object, finished or not. For tests, and the test
// programs, that play a hostile local user: a peer that never reads its
// answers, or one that writes frames the layer must refuse.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <capnp/any.h>

#include "platform/com/Guid.h"

namespace plat::remote::testing {

// Question 0: the connection's bootstrap (its activator).
std::string BootstrapFrame();
// Question `question`: an activation of the class for the interface, sent to
// the bootstrap's answer.
std::string ActivateFrame(std::uint32_t question, REFCLSID clsid, REFIID iid);
// Question `question`: a call of the method of the interface (its schema's id)
// on the object the activation of question `activation` answers; `params` fills
// its parameters.
std::string PipelinedCallFrame(std::uint32_t question, std::uint32_t activation, std::uint64_t interfaceId,
                               std::uint16_t methodId, const std::function<void(capnp::AnyPointer::Builder)>& params);

// The peer is done with question `question` (its answer may go).
std::string FinishFrame(std::uint32_t question);

// The bytes a frame's segment table says its message has (its table left out):
// what its reader allocates.
std::size_t DeclaredBytes(const std::string& frame);

} // namespace plat::remote::testing
