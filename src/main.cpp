// The process entry: everything it does is app::run, so it has no header of its own.
#include "app/app.hpp"

int main(int argc, char** argv) { return qir::app::run(argc, argv); }
