/* A module whose only purpose is to carry a version note for the tests. */
int q9_version_fixture_answer(void) { return 42; }
