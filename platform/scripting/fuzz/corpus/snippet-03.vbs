x = 2
If x = 1 Then
 r = 1
ElseIf x = 2 Then
 r = 2
Else
 r = 3
End If
If x Then y = 1 : z = 2 Else y = 3
