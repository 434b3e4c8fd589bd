// A module without registration entry points.
extern "C" int Q9NoEntryPoints() { return 1; }
