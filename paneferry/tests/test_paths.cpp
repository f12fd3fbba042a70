/*
 * Returns paths from macros that test_paths.h does not define, so the build has to supply all five
 * as strings.
 */
#include "test_paths.h"

namespace paneferry::test_paths {

char const* testapp() { return PANEFERRY_TESTAPP_PATH; }
char const* sim() { return PANEFERRY_SIM_PATH; }
char const* fixtures() { return PANEFERRY_FIXTURES_PATH; }
char const* orvendale_program() { return ORVENDALE_PROGRAM_PATH; }
char const* paneferry_program() { return PANEFERRY_PROGRAM_PATH; }

}  // namespace paneferry::test_paths
