# Pattern test: extra targets and checks (filled in below).
