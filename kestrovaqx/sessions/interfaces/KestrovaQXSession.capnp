@0x9d19bdc1bf627a54;
# IKestrovaQXSession (KestrovaQXSessionInterface.h) across processes.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kqx::sessionwire");
using Remote = import "/platform/com/remote/Remoting.capnp";

interface KestrovaQXSession extends(Remote.Unknown) {
  ping @0 () -> (hr :Int32);
  quit @1 () -> (hr :Int32);
  setSessionNotify @2 (service :Remote.ObjRef) -> (hr :Int32);
  onConfigurationChanged @3 (scripts :Remote.ObjRef) -> (hr :Int32);
  onStateChange @4 (instance :Remote.ObjRef) -> (hr :Int32);
  getLastDocumentSaveTime @5 () -> (hr :Int32, found :Int32, time :UInt64);
  restoreSavedDocument @6 (document :Remote.ObjRef) -> (hr :Int32);
  setShowTBNI @7 (show :Int32) -> (hr :Int32);
  setUsername @8 (name :Data) -> (hr :Int32);
  # choices: keyboard, mouse, NIC 1, NIC 2, NIC 3; deviceIds absent: no array.
  requestSessionWakeSetting @9 (choices :List(Int16)) -> (hr :Int32, hasArray :Bool, deviceIds :List(Data));
  getDocStorePath @10 () -> (hr :Int32, path :Data);
}
