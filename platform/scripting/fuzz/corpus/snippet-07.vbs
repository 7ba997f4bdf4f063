On Error Resume Next
x = 1 / 0
a = Err.Number & Err.Description
Err.Clear
Err.Raise 1000, "Mine", "custom"
On Error GoTo 0
