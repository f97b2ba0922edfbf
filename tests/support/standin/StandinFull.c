/* Stand-in for an FFmpeg library in the binding tests: exports every entry of the test
   tables. The results differ from the partial stand-in's, so a test can tell which file
   an entry was bound from. */
#define STANDIN_EXPORT __attribute__((visibility("default")))

STANDIN_EXPORT int standin_f0(int x) { return x + 100; }
STANDIN_EXPORT int standin_f1(int x) { return x + 101; }
STANDIN_EXPORT int standin_f2(int x) { return x + 102; }
