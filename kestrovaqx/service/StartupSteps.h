#pragma once
// The service's modules in start-up order, each at its place, after the
// machine's process table is installed (the platform's view of the processes and
// the console user, which every module may ask):
//   1 culture and resources, 2 property service, 3 scheduler (with the Task
//   Scheduler's runner standing in for the "Schedule" service), 4 configuration
//   manager, 5 input-service check, 6 session proxy and its polling task,
//   7 state-change manager, 8 monitoring and store manager, 9 its listener
//   registrations, 10 configuration load, 11 usage prediction, 12 measured-power
//   host, 13 network service, 14 keep-alive notice;
// and last the wake-up display policy and the background threads' end.
// A module that is not built yet has no step; its place is named below where the
// steps are made.
#include <memory>
#include <vector>

#include "kestrovaqx/service/StartupStep.h"

std::vector<std::unique_ptr<IStartupStep>> MakeServiceStartupSteps();

// The input-service work-around of Windows XP with its first service pack never
// applies to this platform; the service's start types are left alone. Always true.
bool CheckHIDService();
