// A module for the loader tests to find, load and look into.
extern "C" __attribute__((visibility("default"))) int PlatformProbeAnswer() { return 42; }
