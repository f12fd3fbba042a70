// Keeps the GTK host library non-empty while the host lands.
namespace orv {
int host_gtk_anchor() { return 0; }
}  // namespace orv
