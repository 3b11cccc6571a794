/*
 * Entry point: passes the command line to app::main and returns its result.
 */
#include "frame/app.hpp"

int main(int argc, char** argv) { return app::main(argc, argv); }
