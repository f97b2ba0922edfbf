/* Stand-in for an FFmpeg library that lacks one export of the test tables (standin_f2). */
#define STANDIN_EXPORT __attribute__((visibility("default")))

STANDIN_EXPORT int standin_f0(int x) { return x + 200; }
STANDIN_EXPORT int standin_f1(int x) { return x + 201; }
