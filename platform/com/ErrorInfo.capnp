@0xbc57661e2c999ffe;
# ISupportErrorInfo (ErrorInfo.h) across processes.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("plat::remote::wire");
using Remote = import "/platform/com/remote/Remoting.capnp";

interface SupportErrorInfo extends(Remote.Unknown) {
  interfaceSupportsErrorInfo @0 (iid :Data) -> (hr :Int32);
}
