// Keeps the core library non-empty while subsystems land one by one.
namespace orv {
int core_anchor() { return 0; }
}  // namespace orv
