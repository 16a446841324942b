/*
 * Hands the command line to tovarindle::run, whose result becomes the exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return tovarindle::run(argc, argv); }
