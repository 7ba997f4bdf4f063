Select Case 9
Case 1, 2
 r = 1
Case Else
 r = 2
End Select
