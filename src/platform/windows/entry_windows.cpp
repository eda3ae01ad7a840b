// Windows enters through wmain so that arguments arrive as UTF-16 whatever the code page.
#include <windows.h>

#include "frame/app.h"
#include "platform/windows/wide.h"

int wmain(int argc, wchar_t** argv) {
  korvo::argList args;
  for (int i = 1; i < argc; ++i) args.push_back(korvo::narrow(argv[i]));
  return korvo::korvoMain(args);
}
