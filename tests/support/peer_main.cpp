/*
 * Hands the whole run to the shared peer-test main.
 */
#include "support/peers.hpp"

int main(int argc, char** argv) { return zav_test::peer_tests_main(argc, argv); }
