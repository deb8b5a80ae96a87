#include "shell/startup.h"

int main() { return tavrin::shell_main(); }
