/*
 * Hands the command line to client_main, whose result becomes the exit status.
 */
#include "client_cli.hpp"

int main(int argc, char **argv) { return tarnwell::client_main(argc, argv); }
