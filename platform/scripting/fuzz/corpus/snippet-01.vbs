Dim x : x = 1 ' comment
REM another
x = "a""b" & _
  x & &HFF
