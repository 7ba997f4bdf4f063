s = Space(100000)
Do
 s = s & s
Loop
