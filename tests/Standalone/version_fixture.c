/* A module whose only purpose is to carry a version note for the client tests. */
int q9_client_version_fixture_answer(void) { return 7; }
