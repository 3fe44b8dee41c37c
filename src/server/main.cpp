#include "server.hpp"

int main(int argc, char **argv) { return tarnwell::server_main(argc, argv); }
