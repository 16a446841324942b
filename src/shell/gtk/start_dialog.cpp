#include "shell/gtk/start_dialog.hpp"

#include <gtk/gtk.h>

namespace tovarindle::shell::gtk {

void show_start_dialog(StartDialog kind, const std::string& reason) {
  // Also before the shell opened its display, and after a setup failure closed its windows.
  if (!gtk_init_check(nullptr, nullptr)) return;
  const bool failed = kind == StartDialog::Failed;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, failed ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_CLOSE, "%s", failed ? kStartFailedTitle : kAlreadyRunningTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), failed ? kStartFailedTitle : kAlreadyRunningTitle);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
  // Selectable, so the path in the reason can be copied.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l; l = l->next)
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  g_list_free(labels);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the unmap reach the display before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
  gdk_display_flush(gdk_display_get_default());
}

}  // namespace tovarindle::shell::gtk
