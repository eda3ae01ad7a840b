// The program's entry: the platform hands over the arguments as UTF-8, the command line does the rest.
#include "cli/command_line.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  auto args = korvo::processArguments(argc, argv);
  if (auto relayed = korvo::interruptRelay(args)) return *relayed;
  return korvo::korvoMain(args);
}
