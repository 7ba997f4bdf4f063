x=1
' -----BEGIN SCRIPT SIGNATURE-----
' alg=ed25519 key=ae216c2ef5247a37 sig=AAAAAA