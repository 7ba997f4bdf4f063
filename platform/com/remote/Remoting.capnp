@0x881439be86ca0ecf;
# The generic part of every interface that crosses processes. An interface extends
# `Unknown`; its methods' results start with `hr :Int32`. A BSTR is UTF-16LE `Data`
# (an absent field is a null BSTR, an empty one the empty text), a GUID or a record
# is `Data` of its exact size, an interface pointer is an `ObjRef`.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("plat::remote::wire");

interface Unknown {}

struct ObjRef {
  cap @0 :Unknown;      # absent: a null pointer
  iids @1 :List(Data);  # the interfaces the object answers, among the schemas'
  oid @2 :UInt64;       # the sending process's id of the object
}

# Each connection's bootstrap: makes an object of a class the server serves.
interface Activator {
  activate @0 (clsid :Data, iid :Data) -> (hr :Int32, ref :ObjRef);
}
