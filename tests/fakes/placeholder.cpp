// Keeps the fakes library non-empty until its servers land.
