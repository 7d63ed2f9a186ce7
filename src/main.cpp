// talvex: the Vocarra desktop program.
#include "shell/run.hpp"

int main(int argc, char** argv) { return lib::run(argc, argv); }
