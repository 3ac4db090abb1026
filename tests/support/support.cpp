// Fixtures that only the unit tests use live in this folder; see the headers beside it. The
// synthetic worlds and scenes that the tests share with the benchmarks and tools are in tools/scene/.
