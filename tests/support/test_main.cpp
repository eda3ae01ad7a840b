// Every suite's entry. A test that stops a main program from inside the suite makes the suite's
// own executable the relay of its Ctrl+C, as the manager's is in the product.
#include <gtest/gtest.h>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (auto relayed = korvo::interruptRelay(korvo::processArguments(argc, argv))) return *relayed;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
