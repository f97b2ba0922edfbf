/* An encoder library that lacks every entry point but the first: the binding must refuse it. */
__attribute__((visibility("default"))) int NVGetHWEncodeCaps(void) { return 0; }
