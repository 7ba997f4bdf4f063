x = CStr(True) & CStr(0.1) & CStr(1E+20) & (Null + 1) & ("3" + 4) & (32767 + 1) & (2147483647 + 1) & -2 ^ 2
y = Len("abc") & Left("abc", 2) & Mid("abcd", 2, 2) & InStr(4, "abcabc", "c") & InStrRev("abcabc", "a")
z = Replace("a.b", ".", "-") & Join(Split("a,b", ","), ";") & UBound(Array(1, 2)) & TypeName(Nothing) & VarType(1)
