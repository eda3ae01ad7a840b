/*
 * Hands the arguments after the program name to korvoMain and returns its result.
 */
#include "frame/app.h"

int main(int argc, char** argv) {
  korvo::argList args(argv + 1, argv + argc);
  return korvo::korvoMain(args);
}
