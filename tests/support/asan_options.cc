// Linked into every test program: a size announced by a peer must fail as an
// ordinary failed allocation under AddressSanitizer too.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif
