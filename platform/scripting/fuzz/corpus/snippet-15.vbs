x = Year(1E300) & Day(-1E300)
Err.Raise 1E300
