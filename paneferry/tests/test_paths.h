// Where the tests find the programs they start and their fixtures. The absolute paths are compiled into one
// file (test_paths.cpp) so that the test files compile alike in every clone and a clone in another folder hits
// the compiler cache for them. Empty where the build has no such program.
#pragma once

namespace paneferry::test_paths {

char const* testapp();
char const* sim();
char const* fixtures();
char const* orvendale_program();
char const* paneferry_program();

}  // namespace paneferry::test_paths

#define PANEFERRY_TESTAPP (::paneferry::test_paths::testapp())
#define PANEFERRY_SIM (::paneferry::test_paths::sim())
#define PANEFERRY_FIXTURES (::paneferry::test_paths::fixtures())
#define ORVENDALE_PROGRAM (::paneferry::test_paths::orvendale_program())
#define PANEFERRY_PROGRAM (::paneferry::test_paths::paneferry_program())
