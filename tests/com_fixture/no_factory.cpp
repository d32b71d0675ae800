// A loadable library that is no component: it lacks the factory export.
extern "C" __attribute__((visibility("default"))) int notAComponent() { return 0; }
