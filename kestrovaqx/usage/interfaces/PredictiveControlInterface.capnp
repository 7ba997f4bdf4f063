@0xa899a6a0e71b3ccb;
# IPredictiveControl (PredictiveControlInterface.h) across processes.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kqx::usagewire");
using Remote = import "/platform/com/remote/Remoting.capnp";

interface PredictiveControl extends(Remote.Unknown) {
  getPredictedUsage @0 (count :Int32) -> (hr :Int32, values :List(UInt16));
  getCurrentUsage @1 (count :Int32) -> (hr :Int32, values :List(UInt16));
  getAdaptiveThreshold @2 () -> (hr :Int32, value :Float32);
  putAdaptiveThreshold @3 (value :Float32) -> (hr :Int32);
  setPresentationMode @4 (seconds :Int32) -> (hr :Int32);
  getPresentationModeTimeLeft @5 () -> (hr :Int32, seconds :Int32);
  getAdaptiveStatus @6 () -> (hr :Int32, status :Int32);
}
