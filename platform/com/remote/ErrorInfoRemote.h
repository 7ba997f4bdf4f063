#pragma once
// ISupportErrorInfo across processes (schema: platform/com/ErrorInfo.capnp).
namespace plat::remote {

// Registers its proxy and stub; once is enough, more is harmless.
void RegisterErrorInfoInterfaces();

} // namespace plat::remote
