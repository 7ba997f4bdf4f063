# The demo profile of scripts/setup-root.sh with the icon shown and nothing that
# leads to a power action: no standby timeout and the idle sleep timer off.
# Sourced by the benchmark scripts that measure an idle service.
idle_profile() {
  local days="" d
  for d in Monday Tuesday Wednesday Thursday Friday Saturday Sunday; do days+="<DayOfWeek>$d</DayOfWeek>"; done
  local p="<ClientConfiguration><Brindle><ID>1</ID><Enforce>true</Enforce><Description>Demo</Description>"
  p+="<ShowTaskBarIcon>true</ShowTaskBarIcon><Schemes>"
  p+="<Scheme Name=\"Demo\"><Guid>6b1e5d2a-4c3f-4e8a-9d7b-2f0a1c3e5b7d</Guid><PluggedIn><StandbyAfter>0</StandbyAfter></PluggedIn>"
  p+="<Batteries><StandbyAfter>0</StandbyAfter></Batteries><SleepTimer><Enabled>false</Enabled></SleepTimer></Scheme></Schemes>"
  p+="<ScheduleTasks><ScheduleTask><When><TimeOfDay>00:00:00</TimeOfDay><DaysOfWeek>$days</DaysOfWeek></When>"
  p+="<Action><SetScheme><SchemeName>Demo</SchemeName></SetScheme></Action></ScheduleTask></ScheduleTasks>"
  p+="</Brindle></ClientConfiguration>"
  printf '%s' "$p"
}
