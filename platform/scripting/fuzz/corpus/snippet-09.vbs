Dim a(2, 3)
