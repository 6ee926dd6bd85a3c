#include "app/app.hpp"

int main(int argc, char** argv) { return qir::app::run(argc, argv); }
