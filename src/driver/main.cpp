/*
 * Runs the driver on the arguments after argv[0] and returns its status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) {
  return unres::RunUnres(argc - 1, argv + 1, unres::ProgramWorkPlan());
}
