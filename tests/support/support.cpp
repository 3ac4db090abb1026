// Shared fixtures for the unit tests live in this folder; see the headers beside it.
