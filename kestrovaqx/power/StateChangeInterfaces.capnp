@0xe31af8d841e6cad2;
# The state-change interfaces (StateChangeInterfaces.h) across processes.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kqx::powerwire");
using Remote = import "/platform/com/remote/Remoting.capnp";

interface StateChangeQuery extends(Remote.Unknown) {
  queryChangeState @0 (record :Data, message :Data) -> (hr :Int32, answer :Int32);
}

interface StateChangeInstance extends(Remote.Unknown) {
  getNewState @0 () -> (hr :Int32, state :Int32);
  putNewState @1 (state :Int32) -> (hr :Int32);
  getId @2 () -> (hr :Int32, id :Data);
  getTimestamp @3 () -> (hr :Int32, timestamp :UInt64);
  putTimestamp @4 (timestamp :UInt64, present :Bool) -> (hr :Int32);
  getVetoed @5 () -> (hr :Int32, vetoed :Int16);
  putVetoed @6 (vetoed :Int16) -> (hr :Int32);
}

# IScript's methods are repeated in each script interface: a served object
# answers its own interface only.
interface StateChangeScript extends(Remote.Unknown) {
  getText @0 () -> (hr :Int32, text :Data);
  putText @1 (text :Data) -> (hr :Int32);
  getName @2 () -> (hr :Int32, text :Data);
  putName @3 (text :Data) -> (hr :Int32);
  getScriptLang @4 () -> (hr :Int32, value :Int32);
  putScriptLang @5 (value :Int32) -> (hr :Int32);
}

# A pattern array: absent is a null array.
struct Patterns {
  items @0 :List(Data);
}

# which: 0 AppFriendlyName, 1 RestoreScriptName, 2 RestoreScriptText (texts);
# 0 ExeImage, 1 WindowTitle, 2 WindowClass (patterns); 0 RestoreScriptLang,
# 1 StateChanges (values).
interface DocumentScript extends(Remote.Unknown) {
  getText @0 () -> (hr :Int32, text :Data);
  putText @1 (text :Data) -> (hr :Int32);
  getName @2 () -> (hr :Int32, text :Data);
  putName @3 (text :Data) -> (hr :Int32);
  getScriptLang @4 () -> (hr :Int32, value :Int32);
  putScriptLang @5 (value :Int32) -> (hr :Int32);
  getText2 @6 (which :UInt8) -> (hr :Int32, text :Data);
  putText2 @7 (which :UInt8, text :Data) -> (hr :Int32);
  getPatterns @8 (which :UInt8) -> (hr :Int32, patterns :Patterns);
  putPatterns @9 (which :UInt8, patterns :Patterns) -> (hr :Int32);
  getValue @10 (which :UInt8) -> (hr :Int32, value :Int32);
  putValue @11 (which :UInt8, value :Int32) -> (hr :Int32);
}

interface StateChangeScriptCollection extends(Remote.Unknown) {
  getCount @0 () -> (hr :Int32, count :Int32);
  getItem @1 (index :Int32) -> (hr :Int32, item :Remote.ObjRef);
  add @2 (item :Remote.ObjRef) -> (hr :Int32);
}

interface DocumentScriptCollection extends(Remote.Unknown) {
  getCount @0 () -> (hr :Int32, count :Int32);
  getItem @1 (index :Int32) -> (hr :Int32, item :Remote.ObjRef);
  add @2 (item :Remote.ObjRef) -> (hr :Int32);
}
