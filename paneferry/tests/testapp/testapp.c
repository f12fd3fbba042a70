/* paneferry-testapp: a small GTK 3 application that paneferry's X11 tests observe and drive.
 *
 *   paneferry-testapp [--title TEXT] [--open-dialog] [--open-popup]
 *
 * Every activation and text change is reported on stdout as one line ("clicked open-dialog",
 * "toggled check-remember 1", "changed entry-name hello", ...), flushed at once, so a test can see what its
 * input did. "ready" is written once the main window is shown, followed by "geometry ID X Y WIDTH HEIGHT" in
 * root coordinates, once it is on screen, for the button "press-me", the entry "entry-name", the list's
 * scrolled window "rows-scroll" and its first row "row-0", in that order. Accessible ids are set through ATK.
 * --focus ID gives that widget the keyboard focus.
 *
 * Commands on stdin, one a line, make the desktop change on cue: "open-dialog", "close-dialog", "flash-popup"
 * (a popup destroyed 50 ms after it is mapped) and "iconify". Each is answered with "done COMMAND" once issued. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

/* Set once in main before the main loop runs; the dialog, the popups, the geometry report and
   "iconify" all rely on it. */
static GtkWidget* main_window;
/* The dialog that "close-dialog" destroys, or NULL when there is none; a weak pointer clears it
   when the dialog goes away. */
static GtkWidget* last_dialog;
/* Widgets for the geometry lines, printed in the order they were added. Four of the eight slots
   are used. */
static GtkWidget* reported[8];
static size_t reported_count;

/* Without a detail the line has two words. Stdout is fully buffered when it is a pipe, so a reader
   would wait for lines held back without the flush. */
static void report(const char* what, const char* id, const char* detail) {
  if (detail != NULL) {
    printf("%s %s %s\n", what, id, detail);
  } else {
    printf("%s %s\n", what, id);
  }
  fflush(stdout);
}

/* The widget name is what the handlers read back for their report lines, while the ATK id is what
   accessibility clients see. */
static void set_id(GtkWidget* widget, const char* id) {
  gtk_widget_set_name(widget, id);
  atk_object_set_accessible_id(gtk_widget_get_accessible(widget), id);
}

/* Call order is output order. Once the array is full, further widgets are left out silently. */
static void report_later(GtkWidget* widget) {
  if (reported_count < G_N_ELEMENTS(reported)) {
    reported[reported_count++] = widget;
  }
}

/* Adds each widget's offset in the main window to that window's root position. With the origin at
   (40, 40), a widget at offset (0, 66) is reported at 40 106. */
static gboolean report_geometry(gpointer data) {
  (void)data;
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(main_window), &origin_x, &origin_y);
  for (size_t i = 0; i < reported_count; ++i) {
    int x = 0;
    int y = 0;
    GtkAllocation allocation;
    gtk_widget_translate_coordinates(reported[i], main_window, 0, 0, &x, &y);
    /* Only the size comes from the allocation. Its x and y are relative to a GdkWindow that need
       not be the main window's, as with a row inside the scrolled list. */
    gtk_widget_get_allocation(reported[i], &allocation);
    printf("geometry %s %d %d %d %d\n", gtk_widget_get_name(reported[i]), origin_x + x, origin_y + y, allocation.width,
           allocation.height);
  }
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

static gboolean on_mapped(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  /* A window manager can still move the window just after mapping it, so the origin is read 200 ms
     later. Each map event queues another report, so the geometry lines can appear more than once. */
  g_timeout_add(200, report_geometry, NULL);
  return FALSE;
}

static void on_clicked(GtkButton* button, gpointer data) {
  (void)data;
  report("clicked", gtk_widget_get_name(GTK_WIDGET(button)), NULL);
}

/* Choosing a radio button changes two buttons: going from option A to B gives both "toggled
   radio-a 0" and "toggled radio-b 1". */
static void on_toggled(GtkToggleButton* button, gpointer data) {
  (void)data;
  report("toggled", gtk_widget_get_name(GTK_WIDGET(button)), gtk_toggle_button_get_active(button) ? "1" : "0");
}

/* Reports the whole text after a change, not just the part that was typed. */
static void on_entry_changed(GtkEditable* editable, gpointer data) {
  (void)data;
  report("changed", gtk_widget_get_name(GTK_WIDGET(editable)), gtk_entry_get_text(GTK_ENTRY(editable)));
}

static void on_combo_changed(GtkComboBox* combo, gpointer data) {
  (void)data;
  /* The text is a new string that the caller must free, or NULL when no entry is active; NULL is
     reported as an empty detail. */
  gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
  report("changed", gtk_widget_get_name(GTK_WIDGET(combo)), text != NULL ? text : "");
  g_free(text);
}

static void on_menu_item(GtkMenuItem* item, gpointer data) {
  (void)data;
  report("activated", gtk_widget_get_name(GTK_WIDGET(item)), NULL);
}

/* Rows have no ids of their own, so the position identifies them: the sixth row gives "activated
   row 5". */
static void on_row_activated(GtkListBox* list, GtkListBoxRow* row, gpointer data) {
  (void)list;
  (void)data;
  char index[16];
  snprintf(index, sizeof index, "%d", gtk_list_box_row_get_index(row));
  report("activated", "row", index);
}

/* Returns as soon as the dialog is shown, without a nested loop as gtk_dialog_run would have, so
   the main loop goes on reading commands while the dialog is open. */
static void open_dialog(void) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Paneferry Dialog", GTK_WINDOW(main_window),
                                                  GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT, "_OK",
                                                  GTK_RESPONSE_OK, "_Cancel", GTK_RESPONSE_CANCEL, NULL);
  set_id(dialog, "dialog");
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  GtkWidget* label = gtk_label_new("A modal dialog");
  set_id(label, "dialog-label");
  gtk_container_add(GTK_CONTAINER(content), label);
  /* Either button ends in a response, and any response just destroys the dialog; which one it was
     is not reported. */
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), NULL);
  last_dialog = dialog;
  /* The user may close the dialog first. The weak pointer then leaves NULL for "close-dialog" to
     find, not a dangling pointer. */
  g_object_add_weak_pointer(G_OBJECT(dialog), (gpointer*)&last_dialog);
  gtk_widget_show_all(dialog);
  report("opened", "dialog", NULL);
}

static void open_popup(void) {
  /* A toplevel is handled by the window manager, unlike GTK_WINDOW_POPUP, which bypasses it. */
  GtkWidget* popup = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(popup), "Paneferry Popup");
  gtk_window_set_transient_for(GTK_WINDOW(popup), GTK_WINDOW(main_window));
  gtk_window_set_default_size(GTK_WINDOW(popup), 240, 120);
  set_id(popup, "popup");
  GtkWidget* button = gtk_button_new_with_label("Close popup");
  set_id(button, "close-popup");
  /* Handlers run in the order they are connected: the click is reported first, then the popup is
     destroyed and its button with it. */
  g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), NULL);
  g_signal_connect_swapped(button, "clicked", G_CALLBACK(gtk_widget_destroy), popup);
  gtk_container_add(GTK_CONTAINER(popup), button);
  gtk_widget_show_all(popup);
  report("opened", "popup", NULL);
}

static gboolean destroy_later(gpointer widget) {
  gtk_widget_destroy(GTK_WIDGET(widget));
  return G_SOURCE_REMOVE;
}

/* Counted from the moment it is on screen: a window manager may take its time to show it. */
static gboolean on_flash_mapped(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)event;
  (void)data;
  g_timeout_add(50, destroy_later, widget);
  return FALSE;
}

/* Showing the popup leads to its map event, which starts the 50 ms timer, which destroys it. The
   command returns before that, so "done flash-popup" does not mean the popup is gone. */
static void flash_popup(void) {
  GtkWidget* popup = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(popup), "Paneferry Flash");
  gtk_window_set_transient_for(GTK_WINDOW(popup), GTK_WINDOW(main_window));
  /* Set before the window is shown, so that the type is already there when the window is mapped. */
  gtk_window_set_type_hint(GTK_WINDOW(popup), GDK_WINDOW_TYPE_HINT_POPUP_MENU);
  gtk_window_set_default_size(GTK_WINDOW(popup), 120, 60);
  g_signal_connect(popup, "map-event", G_CALLBACK(on_flash_mapped), NULL);
  gtk_widget_show_all(popup);
}

/* Takes one line per call and stays installed until reading fails or input ends. */
static gboolean on_command(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, NULL, NULL) != G_IO_STATUS_NORMAL) {
    g_free(line);
    return G_SOURCE_REMOVE;  /* end of input: the app lives on until it is closed */
  }
  /* Removes the line ending, which would defeat the comparisons below and break the "done" line in
     two. */
  g_strstrip(line);
  if (strcmp(line, "open-dialog") == 0) {
    open_dialog();
  } else if (strcmp(line, "close-dialog") == 0) {
    /* With no dialog open there is nothing to destroy, and the command is still answered. */
    if (last_dialog != NULL) {
      gtk_widget_destroy(last_dialog);
    }
  } else if (strcmp(line, "flash-popup") == 0) {
    flash_popup();
  } else if (strcmp(line, "iconify") == 0) {
    gtk_window_iconify(GTK_WINDOW(main_window));
  }
  /* Pushes the requests GDK has queued out to the X server before "done" is written, since a test
     may then look at the display over another connection. */
  gdk_display_flush(gdk_display_get_default());
  /* Any line gets this answer, even one that matches no command. */
  report("done", line, NULL);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

/* The click is reported before the dialog opens, so "clicked open-dialog" comes ahead of "opened
   dialog". */
static void on_open_dialog(GtkButton* button, gpointer data) {
  on_clicked(button, data);
  open_dialog();
}

static void on_open_popup(GtkButton* button, gpointer data) {
  on_clicked(button, data);
  open_popup();
}

/* The callback must take a GtkButton and a gpointer, which is always NULL here; G_CALLBACK hides a
   mismatch from the compiler. */
static GtkWidget* button(const char* label, const char* id, GCallback callback) {
  GtkWidget* widget = gtk_button_new_with_label(label);
  set_id(widget, id);
  g_signal_connect(widget, "clicked", callback, NULL);
  return widget;
}

static GtkWidget* menu_bar(void) {
  GtkWidget* bar = gtk_menu_bar_new();
  set_id(bar, "menu-bar");
  GtkWidget* file = gtk_menu_item_new_with_mnemonic("_File");
  set_id(file, "menu-file");
  GtkWidget* menu = gtk_menu_new();
  /* Label and id of each item. The underscore marks the mnemonic letter. Choosing an item only
     reports it, so "_Quit" does not end the application. */
  const char* items[][2] = {{"_New", "menu-new"}, {"_Open", "menu-open"}, {"_Quit", "menu-quit"}};
  for (size_t i = 0; i < G_N_ELEMENTS(items); ++i) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(items[i][0]);
    set_id(item, items[i][1]);
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), NULL);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
  return bar;
}

static GtkWidget* row_list(void) {
  GtkWidget* list = gtk_list_box_new();
  set_id(list, "rows");
  for (int i = 0; i < 300; ++i) {
    char text[32];
    snprintf(text, sizeof text, "Row %d", i);
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    /* Position -1 appends, and the list box wraps each label in a row of its own. */
    gtk_list_box_insert(GTK_LIST_BOX(list), label, -1);
  }
  g_signal_connect(list, "row-activated", G_CALLBACK(on_row_activated), NULL);
  GtkWidget* scrolled = gtk_scrolled_window_new(NULL, NULL);
  set_id(scrolled, "rows-scroll");
  /* Asks for at least 200 pixels of height, far too little for 300 rows, so most rows start off
     screen. */
  gtk_widget_set_size_request(scrolled, -1, 200);
  gtk_container_add(GTK_CONTAINER(scrolled), list);
  /* The viewport and one row's height tell which rows are on screen. The row is named for its geometry line
   * only: the rows keep no accessible ids. */
  GtkWidget* first_row = GTK_WIDGET(gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0));
  gtk_widget_set_name(first_row, "row-0");
  report_later(scrolled);
  report_later(first_row);
  return scrolled;
}

int main(int argc, char** argv) {
  const char* title = "Paneferry Test";
  gboolean with_dialog = FALSE;
  gboolean with_popup = FALSE;
  const char* focus = NULL;
  /* Has to come before gtk_init, because GDK derives the window class from the program name:
     "paneferry-testapp" becomes "Paneferry-testapp", which the X11 tests expect. */
  g_set_prgname("paneferry-testapp");
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    /* A value option given last, without its value, is ignored. In "--title A --open-dialog" the
       ++i steps over A, so the loop goes on at "--open-dialog". */
    if (strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      title = argv[++i];
    } else if (strcmp(argv[i], "--open-dialog") == 0) {
      with_dialog = TRUE;
    } else if (strcmp(argv[i], "--open-popup") == 0) {
      with_popup = TRUE;
    } else if (strcmp(argv[i], "--focus") == 0 && i + 1 < argc) {
      focus = argv[++i];
    }
  }

  main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_window), title);
  gtk_window_set_default_size(GTK_WINDOW(main_window), 480, 560);
  /* Only a request: a window manager may place the window elsewhere, which is why the geometry
     lines use the real origin. */
  gtk_window_move(GTK_WINDOW(main_window), 40, 40);
  set_id(main_window, "main-window");
  g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(main_window), box);
  gtk_box_pack_start(GTK_BOX(box), menu_bar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button("Open dialog", "open-dialog", G_CALLBACK(on_open_dialog)), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button("Open popup", "open-popup", G_CALLBACK(on_open_popup)), FALSE, FALSE, 0);
  GtkWidget* press_me = button("Press me", "press-me", G_CALLBACK(on_clicked));
  report_later(press_me);
  gtk_box_pack_start(GTK_BOX(box), press_me, FALSE, FALSE, 0);

  GtkWidget* check = gtk_check_button_new_with_label("Remember");
  set_id(check, "check-remember");
  g_signal_connect(check, "toggled", G_CALLBACK(on_toggled), NULL);
  gtk_box_pack_start(GTK_BOX(box), check, FALSE, FALSE, 0);

  GtkWidget* radio_a = gtk_radio_button_new_with_label(NULL, "Option A");
  /* Joins radio_a's group, so just one of the two can be active. */
  GtkWidget* radio_b = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(radio_a), "Option B");
  set_id(radio_a, "radio-a");
  set_id(radio_b, "radio-b");
  g_signal_connect(radio_a, "toggled", G_CALLBACK(on_toggled), NULL);
  g_signal_connect(radio_b, "toggled", G_CALLBACK(on_toggled), NULL);
  gtk_box_pack_start(GTK_BOX(box), radio_a, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), radio_b, FALSE, FALSE, 0);

  GtkWidget* entry = gtk_entry_new();
  set_id(entry, "entry-name");
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Name");
  g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), NULL);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  report_later(entry);

  GtkWidget* password = gtk_entry_new();
  set_id(password, "entry-password");
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  g_signal_connect(password, "changed", G_CALLBACK(on_entry_changed), NULL);
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);

  GtkWidget* combo = gtk_combo_box_text_new();
  set_id(combo, "combo-color");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "Red");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "Green");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "Blue");
  /* Chosen before the handler is connected, so the initial "Red" causes no "changed" line. */
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  g_signal_connect(combo, "changed", G_CALLBACK(on_combo_changed), NULL);
  gtk_box_pack_start(GTK_BOX(box), combo, FALSE, FALSE, 0);

  /* The list alone expands and takes the height left over by the widgets above it. */
  gtk_box_pack_start(GTK_BOX(box), row_list(), TRUE, TRUE, 0);

  /* Connected before the window is shown, so the first map event cannot be missed. */
  g_signal_connect(main_window, "map-event", G_CALLBACK(on_mapped), NULL);
  gtk_widget_show_all(main_window);
  if (focus != NULL) {
    /* Only widgets passed to report_later are searched, so --focus works for "entry-name" but has
       no effect for "check-remember". */
    for (size_t i = 0; i < reported_count; ++i) {
      if (strcmp(gtk_widget_get_name(reported[i]), focus) == 0) {
        gtk_widget_grab_focus(reported[i]);
      }
    }
  }
  /* The geometry lines come from a timer that needs the main loop, so they always follow "ready". */
  printf("ready\n");
  fflush(stdout);
  if (with_dialog) {
    open_dialog();
  }
  if (with_popup) {
    open_popup();
  }
  GIOChannel* commands = g_io_channel_unix_new(0);
  /* G_IO_HUP wakes the handler when the other end closes stdin, so that it can remove itself.
     Commands sent before this point wait in the pipe. */
  g_io_add_watch(commands, G_IO_IN | G_IO_HUP, on_command, NULL);
  gtk_main();
  return 0;
}
