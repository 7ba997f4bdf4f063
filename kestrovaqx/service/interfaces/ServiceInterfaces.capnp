@0xe02fcf89de484ad0;
# The service's interfaces across processes (ServiceInterfaces.h). Records are
# Data of their exact sizes.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kqx::wire");
using Remote = import "/platform/com/remote/Remoting.capnp";

interface VrexProperties extends(Remote.Unknown) {
  getProfile @0 () -> (hr :Int32, blob :Data);
  isProfileEnabled @1 () -> (hr :Int32, value :Int32);
  isOverrideAllowed @2 () -> (hr :Int32, value :Int32);
  getOverrideBrindle @3 () -> (hr :Int32, value :Int32);
  setOverrideBrindle @4 (value :Int32) -> (hr :Int32);
}

interface SessionNotify extends(Remote.Unknown) {
  onUserLogin @0 (user :Data, domain :Data) -> (hr :Int32);
  onUserLogout @1 (user :Data, domain :Data) -> (hr :Int32);
  onSessionChange @2 (event :Int32, user :Data, domain :Data) -> (hr :Int32);
  setQXSession @3 (agent :Remote.ObjRef, sessionId :UInt32, processId :UInt32, name1 :Data, name2 :Data) -> (hr :Int32);
  onStateChangeComplete @4 (sessionId :UInt32) -> (hr :Int32);
  onSaveDocumentsComplete @5 (value :Int32) -> (hr :Int32);
  reservedNotify @6 () -> (hr :Int32);
  onDisplayStateChange @7 (state :Int32) -> (hr :Int32);
  onUserActivity @8 () -> (hr :Int32);
  addStateChangeNotifier @9 (notifier :Remote.ObjRef) -> (hr :Int32);
  removeStateChangeNotifier @10 (notifier :Remote.ObjRef) -> (hr :Int32);
  saveException @11 (sessionId :UInt32, code :Int32, user :Data, description :Data) -> (hr :Int32);
}

interface ClientStatus extends(Remote.Unknown) {
  getConnectionInfo @0 () -> (hr :Int32, record :Data);
  getClientInfo @1 () -> (hr :Int32, record :Data);
  getClientStatus @2 () -> (hr :Int32, record :Data);
  getReserved @3 (wanted :Bool) -> (hr :Int32, record :Data);
  getMonitorSettings @4 () -> (hr :Int32, enabled :Int32, record :Data);
  getTraceLogSettings @5 () -> (hr :Int32, record :Data);
  getAppProtInfo @6 () -> (hr :Int32, id :Int32, enabled :Int32, error :Int32);
  isWOLProxy @7 () -> (hr :Int32, value :Int32);
  getSessionDocStatus @8 (sessionId :UInt32) -> (hr :Int32, value1 :Int32, value2 :Int32, folder :Data);
}

interface PSTDetectorCallback extends(Remote.Unknown) {
  notify1 @0 (value :Int32) -> (hr :Int32);
  notify2 @1 (value :Int32) -> (hr :Int32);
  notify3 @2 (value :Int32) -> (hr :Int32);
}

interface ClientCommands extends(Remote.Unknown) {
  holdConnection @0 () -> (hr :Int32);
  connectToServer @1 (server :Data, port :Int32) -> (hr :Int32);
  resumeAutoConnect @2 () -> (hr :Int32);
  setLoggerLevel @3 (level :Data, logger :Data) -> (hr :Int32);
  getLoggerLevel @4 (logger :Data) -> (hr :Int32, level :Data);
  sendLogsNow @5 () -> (hr :Int32);
}
