#include "server.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A size announced by a peer must fail as an ordinary failed allocation.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

int main(int argc, char **argv) { return tarnwell::server_main(argc, argv); }
