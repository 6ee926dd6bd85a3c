// A helper of the lowest layer reaching up into the shell.
#include "shell/app.hpp"
