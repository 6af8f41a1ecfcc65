/* A C library that carries a version record, for the version record tests. */
int versioned_library_answer(void) { return 42; }
