@0x9ac1924752b82bfc;
# Interfaces of the remoting tests and benchmark only.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("plat::remote::testwire");
using Remote = import "/platform/com/remote/Remoting.capnp";

interface TestObject extends(Remote.Unknown) {
  add @0 (a :Int32, b :Int32) -> (hr :Int32, sum :Int32);
  echo @1 (text :Data) -> (hr :Int32, text :Data);
  echoGuid @2 (guid :Data) -> (hr :Int32, guid :Data);
  wait @3 (milliseconds :UInt32) -> (hr :Int32);
  nest @4 (callback :Remote.ObjRef, depth :Int32) -> (hr :Int32, levels :Int32);
  getChild @5 () -> (hr :Int32, child :Remote.ObjRef);
  isSelf @6 (other :Remote.ObjRef) -> (hr :Int32, same :Bool);
  caller @7 () -> (hr :Int32, uid :UInt32, gid :UInt32, pid :Int32, admin :Bool);
  blob @8 (bytes :Data) -> (hr :Int32, size :UInt32);
  chain @9 (chain :Chain) -> (hr :Int32, links :Int32);
}

# A struct in a struct in ..., as deep as a test wants a message to nest.
struct Chain {
  next @0 :Chain;
}

interface TestCallback extends(Remote.Unknown) {
  invoke @0 (target :Remote.ObjRef, depth :Int32) -> (hr :Int32, levels :Int32);
}
