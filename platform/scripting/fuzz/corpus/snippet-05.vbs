n = 0
Do While n < 5
 n = n + 1
Loop
Do
 n = n + 10
Loop Until n > 30
While n < 50
 n = n + 1
Wend
For i = 10 To 1 Step -3
 If i = 4 Then Exit For
Next
