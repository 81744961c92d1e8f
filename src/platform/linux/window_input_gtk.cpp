// What the user's keys and the menu over a page do in a window: the keys the page left unhandled
// (undo and redo, the inspector, the zoom keys) and the engine's menu, less what means nothing in
// an application.
#include "platform/linux/host_gtk.h"

namespace kl::gtk {
namespace {

std::optional<ZoomStep> zoom_step_of(guint keyval) {
  switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return ZoomStep::in;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      return ZoomStep::out;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return ZoomStep::reset;
    default:
      return std::nullopt;
  }
}

KeyStroke key_stroke_of(const GdkEventKey* event) {
  KeyStroke key;
  key.control = event->state & GDK_CONTROL_MASK;
  key.shift = event->state & GDK_SHIFT_MASK;
  key.alt = event->state & GDK_MOD1_MASK;
  // The letter of the key as the layout types it, in either case.
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_z:
      key.name = KeyStroke::Name::letter_z;
      break;
    case GDK_KEY_y:
      key.name = KeyStroke::Name::letter_y;
      break;
    case GDK_KEY_i:
      key.name = KeyStroke::Name::letter_i;
      break;
    case GDK_KEY_F12:
      key.name = KeyStroke::Name::f12;
      break;
    default:
      break;
  }
  return key;
}

MenuEntry menu_entry_of(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
      return MenuEntry::separator;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return MenuEntry::copy;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return MenuEntry::cut;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return MenuEntry::paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return MenuEntry::paste_as_plain_text;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return MenuEntry::delete_selection;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return MenuEntry::select_all;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return MenuEntry::spelling;
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return MenuEntry::input_method;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return MenuEntry::inspect_element;
    default:
      return MenuEntry::other;
  }
}

}  // namespace

gboolean GtkShellWindow::on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  switch (key_command(key_stroke_of(event), self->host_.developer_tools())) {
    case KeyCommand::undo:
      webkit_web_view_execute_editing_command(self->view_, WEBKIT_EDITING_COMMAND_UNDO);
      return TRUE;
    case KeyCommand::redo:
      webkit_web_view_execute_editing_command(self->view_, WEBKIT_EDITING_COMMAND_REDO);
      return TRUE;
    case KeyCommand::inspect: {
      // The key opens the inspector and closes it again, as in a browser.
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(self->view_);
      if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      return TRUE;
    }
    case KeyCommand::none:
      break;
  }
  if (!self->zoom_keys_ || !(event->state & GDK_CONTROL_MASK)) return FALSE;
  const auto step = zoom_step_of(event->keyval);
  if (!step) return FALSE;
  webkit_web_view_set_zoom_level(
      self->view_, next_zoom_level(*step, webkit_web_view_get_zoom_level(self->view_)));
  return TRUE;
}

gboolean GtkShellWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                         WebKitHitTestResult* hit, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const bool developer_tools = self->host_.developer_tools();
  // What the engine offers, less what means nothing in an application; a separator only between
  // two entries that stay.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool separator_due = false, any = false;
  for (GList* at = items; at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    const MenuEntry entry = menu_entry_of(webkit_context_menu_item_get_stock_action(item));
    if (entry == MenuEntry::separator || !menu_keeps(entry, developer_tools)) {
      if (entry == MenuEntry::separator) separator_due = any;
      webkit_context_menu_remove(menu, item);
      continue;
    }
    if (separator_due) {
      webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                 g_list_index(webkit_context_menu_get_items(menu), item));
      separator_due = false;
    }
    any = true;
  }
  g_list_free(items);
  // In something the user types into, undo and redo come first, as in every text field.
  if (webkit_hit_test_result_context_is_editable(hit) &&
      menu_keeps(MenuEntry::undo, developer_tools)) {
    if (webkit_context_menu_get_n_items(menu) > 0)
      webkit_context_menu_prepend(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_prepend(menu, self->edit_menu_item(MenuEntry::redo));
    webkit_context_menu_prepend(menu, self->edit_menu_item(MenuEntry::undo));
  }
  // Nothing left to offer: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

WebKitContextMenuItem* GtkShellWindow::edit_menu_item(MenuEntry entry) {
  const bool undo = entry == MenuEntry::undo;
  GSimpleAction* action = g_simple_action_new(undo ? "kl-undo" : "kl-redo", nullptr);
  // The item lives with the one menu shown; the view outlives it.
  g_signal_connect(action, "activate",
                   G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer view) {
                     const bool undo = g_strcmp0(g_action_get_name(G_ACTION(self)), "kl-undo") == 0;
                     webkit_web_view_execute_editing_command(
                         WEBKIT_WEB_VIEW(view),
                         undo ? WEBKIT_EDITING_COMMAND_UNDO : WEBKIT_EDITING_COMMAND_REDO);
                   }),
                   view_);
  WebKitContextMenuItem* item = webkit_context_menu_item_new_from_gaction(
      G_ACTION(action), undo ? "_Undo" : "_Redo", nullptr);
  g_object_unref(action);
  return item;
}

}  // namespace kl::gtk
