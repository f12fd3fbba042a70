// Keeps the test-support library non-empty.
namespace orv::testing {
int test_support_anchor() { return 0; }
}  // namespace orv::testing
