Function F(n)
 If n <= 1 Then
  F = 1
 Else
  F = n * F(n - 1)
 End If
End Function
Sub S(ByVal a, ByRef b)
 b = a
End Sub
S F(5), q
Call S(1, (q))
