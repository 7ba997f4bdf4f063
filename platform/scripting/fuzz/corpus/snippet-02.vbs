Dim a(2)
a(0) = 1
ReDim Preserve a(3)
For Each v In a
 s = s & v
Next
