#pragma once

#include <gtk/gtk.h>

#include <string>

#include "host/app_handle.h"

namespace orv {

// The class, title, size, size limits and position of a new top-level window, as its options ask. The class
// is given whole: GTK would capitalise its first letter otherwise.
inline void apply_window_options(GtkWindow* window, std::string const& window_class, WindowOptions const& options) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(window, window_class.c_str(), window_class.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  gtk_window_set_resizable(window, options.resizable ? TRUE : FALSE);
  if (options.min_width || options.min_height) {
    GdkGeometry hints{};
    hints.min_width = options.min_width.value_or(0);
    hints.min_height = options.min_height.value_or(0);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
}

}  // namespace orv
