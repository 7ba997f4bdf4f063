x = Year(Now) & Month(Date) & Hour(Time) & CInt("&HFF") & CLng(2.5) & CBool("true") & IsNumeric("1e3")
