// The program's entry: the platform hands over the arguments as UTF-8, the command line does the rest.
#include "cli/command_line.h"
#include "platform/process.h"

int main(int argc, char** argv) { return korvo::korvoMain(korvo::processArguments(argc, argv)); }
