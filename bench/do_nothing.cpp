// The floor: a library built exactly like the launcher, with the same needed libraries
// and one initialiser that does nothing. Loading it costs what loading any such library costs.
extern "C" __attribute__((constructor, visibility("default"))) int app_start() { return 0; }
