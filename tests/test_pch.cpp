// Carries the precompiled header that every test executable of the tree reuses.
