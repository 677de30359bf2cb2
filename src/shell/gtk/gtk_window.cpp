/*
 * Builds one top-level GTK window: a box that holds a menu bar above an overlay, in which the web
 * views are stacked. Positions flow from a view's bounds through on_child_position whenever the
 * overlay is allocated, and sizes flow back through on_size_allocate and an idle callback to the
 * resized handler. Window events update the cached geometry, which is stored after a delay and
 * read back by restore_state. Timers, the idle source, the signal handlers and the emission hook
 * carry a raw pointer to the window object, so the destructor has to remove them.
 */
#include <cmath>

#include "base/expect.h"
#include "shell/gtk/gtk_backend.h"

namespace qiv::shell::gtk {

namespace {

// Name under which fill_menu hangs an item's id on its GTK entry, for on_menu_item_activate to
// read back.
constexpr const char* kMenuIdKey = "qiv-menu-id";
// Counted from the last change, because schedule_save restarts the timer: a drag that lasts three
// seconds is stored once, about a second after it ends.
constexpr guint kSaveDelayMs = 1000;
// After a popup over the views unmaps, the views draw again in full this long afterwards.
constexpr guint kRedrawDelaysMs[] = {100, 500};

// Context for one action entry, allocated in fill_menu and deleted by the signal closure. It owns
// neither pointer.
struct MenuActivation {
  GtkShellApp* app;
  GtkShellWindow* window;
};

void on_menu_item_activate(GtkMenuItem* item, gpointer data) {
  auto* activation = static_cast<MenuActivation*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuIdKey));
  if (id) activation->app->menu_event(id, activation->window);
}

// Rounds halves away from zero: 10.5 becomes 11 and -0.5 becomes -1.
int to_pixels(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// Builds and connects the widgets but leaves the top-level hidden, so views can be added and saved
// geometry restored before it is presented.
GtkShellWindow::GtkShellWindow(GtkShellApp& app, WindowOptions options)
    : app_(app), options_(std::move(options)), background_(options_.background) {
  // GTK keeps its own reference to a top-level until gtk_widget_destroy, so this one is held in
  // addition to it and the destructor must still destroy the window.
  window_ = GObjectPtr<GtkWidget>::ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = gtk_window();
  gtk_window_set_title(win, options_.title.c_str());
  // Stops GTK from painting the theme's background, which leaves that to on_draw.
  gtk_widget_set_app_paintable(window_.get(), TRUE);
  // The visual has to be chosen before the window is realized. If the screen has no RGBA visual,
  // the default one stays.
  if (options_.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get())))
      gtk_widget_set_visual(window_.get(), visual);
  }
  // Must exist before fill_menu runs, which binds menu keys to this group.
  accel_ = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(win, accel_.get());

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_.get()), box_);
  // Created even for an empty menu, so that menubar_ is a valid widget; in that case it is never
  // shown.
  menubar_ = gtk_menu_bar_new();
  fill_menu(menubar_, app_.menu(), true);
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  overlay_ = gtk_overlay_new();
  gtk_box_pack_start(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);
  // The overlay takes its size request from its main child and not from the views stacked on it,
  // so this empty box carries the minimum size.
  base_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(base_, std::max(0, to_pixels(options_.min_size.width)),
                              std::max(0, to_pixels(options_.min_size.height)));
  gtk_container_add(GTK_CONTAINER(overlay_), base_);

  if (!app_.menu().empty()) {
    // Hidden widgets measure 0: show first.
    gtk_widget_show_all(menubar_);
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(menubar_, &minimum, &natural);
    menubar_height_ = natural;
  }
  gtk_widget_show(box_);
  gtk_widget_show(overlay_);
  gtk_widget_show(base_);

  // The configured size is the size of the area the web views fill.
  int width = std::max(1, to_pixels(options_.size.width));
  // The menu bar's height is added on top: a configured 800x600 with a bar of 27 pixels gives a
  // window of 800x627. inner_size takes it off again until the first allocation.
  int height = std::max(1, to_pixels(options_.size.height)) + menubar_height_;
  gtk_window_set_default_size(win, width, height);
  if (options_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // Starting values, to be replaced by note_geometry or restore_state.
  geometry_.width = width;
  geometry_.height = height;

  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
  g_signal_connect(overlay_, "size-allocate", G_CALLBACK(on_size_allocate), this);
  g_signal_connect(window_.get(), "notify::scale-factor", G_CALLBACK(on_notify_scale), this);
  g_signal_connect(window_.get(), "notify::is-active", G_CALLBACK(on_notify_active), this);
  g_signal_connect(window_.get(), "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window_.get(), "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
  // Tooltips, the menu bar's menus, a page's select and context menus are all popup windows.
  popup_hook_ = g_signal_add_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), 0,
                                           on_popup_unmapped, this, nullptr);
}

// Sources, hook and handlers go first, so that nothing calls back into this object while its
// widgets come down. The views are released while the top-level still exists, and the explicit
// destroy then makes GTK drop its own reference.
GtkShellWindow::~GtkShellWindow() {
  if (popup_hook_)
    g_signal_remove_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), popup_hook_);
  for (unsigned timer : redraw_timers_)
    if (timer) g_source_remove(timer);
  if (resize_idle_) g_source_remove(resize_idle_);
  if (save_timer_) g_source_remove(save_timer_);
  if (overlay_) g_signal_handlers_disconnect_by_data(overlay_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    webviews_.clear();
    gtk_widget_destroy(window_.get());
  }
}

// ---------------------------------------------------------------- menus

void GtkShellWindow::fill_menu(GtkWidget* shell, const std::vector<MenuItem>& items,
                               bool bind_accelerators) {
  // Separators, submenus and actions share the tail of the loop, which sets the sensitivity and
  // appends the entry. Submenus are filled by recursion with the same bind_accelerators, so one
  // choice holds at every depth.
  for (const MenuItem& item : shown_menu_items(items)) {
    GtkWidget* entry = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        entry = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu: {
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), accel_.get());
        fill_menu(submenu, item.children, bind_accelerators);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), submenu);
        break;
      }
      case MenuItem::Kind::Action: {
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        // The entry gets its own copy of the id, freed along with it, so the click does not depend
        // on the MenuItem still being there.
        g_object_set_data_full(G_OBJECT(entry), kMenuIdKey, g_strdup(item.id.c_str()), g_free);
        // Ownership passes to the closure: its destroy notification deletes the struct when the
        // handler goes away with the entry.
        auto* activation = new MenuActivation{&app_, this};
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(on_menu_item_activate), activation,
            [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
            GConnectFlags(0));
        // Leaves the switch and not the loop, so an entry without a key is still appended.
        if (item.accelerator.empty()) break;
        // Two steps can fail: parse_accelerator may return nothing, and gtk_accelerator_parse
        // reports bad text by setting the key to 0. Either way the text is logged and the entry
        // stays usable with the pointer.
        auto accel = parse_accelerator(item.accelerator);
        guint key = 0;
        GdkModifierType mods{};
        if (accel) gtk_accelerator_parse(accel->gtk.c_str(), &key, &mods);
        if (!accel || key == 0) {
          log_error("menu accelerator ignored: ", item.accelerator);
        } else if (!bind_accelerators || accel->leave_to_web_view) {
          // Shown, not bound: the focused page keeps the key (a text field's copy, paste...).
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry));
          if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        } else {
          // From here on the key activates the entry through the window's accelerator group,
          // without the menu being open.
          gtk_widget_add_accelerator(entry, "activate", accel_.get(), key, mods, GTK_ACCEL_VISIBLE);
        }
        break;
      }
    }
    gtk_widget_set_sensitive(entry, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), entry);
  }
}

// Replaces the menu opened before, so at most one exists per window; an empty list just closes the
// old one. Accelerators are shown but not bound, since the entries would otherwise claim keys for
// the whole window.
void GtkShellWindow::popup_menu(const std::vector<MenuItem>& items) {
  expect_main_thread(app_);
  if (popup_) {
    gtk_widget_destroy(popup_.get());
    popup_.reset();
  }
  if (items.empty()) return;
  // Kept in a member because the popup calls below return while the menu is still open.
  popup_ = GObjectPtr<GtkWidget>::ref_sink(gtk_menu_new());
  fill_menu(popup_.get(), items, false);
  gtk_menu_attach_to_widget(GTK_MENU(popup_.get()), window_.get(), nullptr);
  gtk_widget_show_all(popup_.get());
  // Asked for from a page's action, so there is no GDK event to anchor to: the menu opens at
  // the pointer's place in the window.
  GdkWindow* gdk = gtk_widget_get_window(window_.get());
  GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // A window that is not realized has no GdkWindow to measure against, so GTK is left to find the
  // place.
  if (!gdk || !pointer) {
    gtk_menu_popup_at_pointer(GTK_MENU(popup_.get()), nullptr);
    return;
  }
  // The position is relative to the window. With the pointer at 120,80 the one-pixel rectangle
  // lies there and the menu's top left corner is anchored to the rectangle's.
  int x = 0, y = 0;
  gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(popup_.get()), gdk, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

// ---------------------------------------------------------------- web views and layout

WebView& GtkShellWindow::add_webview(WebViewOptions options) {
  expect_main_thread(app_);
  // Copied because options is moved into the view on the next line.
  std::string first = options.url;
  // The view is listed before its widget joins the overlay, since on_child_position searches this
  // list for the bounds. Held by unique_ptr, it keeps its address when the list grows, so the
  // returned reference stays good.
  webviews_.push_back(std::make_unique<GtkShellWebView>(app_, *this, std::move(options)));
  GtkShellWebView& view = *webviews_.back();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), view.widget());
  // Views the page does not cover must not take the pointer from the ones below.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), view.widget(), FALSE);
  // Connected after the default handler, when the widget has its GdkWindow. The check that follows
  // covers a widget that is already realized and would not send the signal now.
  g_signal_connect_after(view.widget(), "realize", G_CALLBACK(on_view_realize), nullptr);
  if (gtk_widget_get_realized(view.widget())) on_view_realize(view.widget(), nullptr);
  gtk_widget_show(view.widget());
  // Loading comes last, once the view is placed and shown, and is marked as not asked for by the
  // user.
  if (!first.empty()) view.load_url(first, UserAsked::No);
  return view;
}

WebView* GtkShellWindow::webview(const std::string& label) {
  expect_main_thread(app_);
  return find_webview(label);
}

// Returns the first match in the order of adding, or null, so a second view with the same label
// would not be found here.
GtkShellWebView* GtkShellWindow::find_webview(const std::string& label) const {
  for (const auto& v : webviews_)
    if (v->label() == label) return v.get();
  return nullptr;
}

// The focus may sit on a widget inside a view, hence the ancestor test. Null when nothing, or
// something outside the views, has the focus.
GtkShellWebView* GtkShellWindow::focused_webview() const {
  GtkWidget* focus = gtk_window_get_focus(gtk_window());
  for (const auto& v : webviews_)
    if (focus && (focus == v->widget() || gtk_widget_is_ancestor(focus, v->widget()))) return v.get();
  return nullptr;
}

// The new allocation asks on_child_position for each view again, which is how changed bounds take
// effect.
void GtkShellWindow::relayout() { gtk_widget_queue_resize(overlay_); }

// On the engine's default renderer without a compositing manager, the views beneath a popup
// window that unmapped (a tooltip, a menu) paint nothing in the pass that follows, which leaves
// the window's own colour there; a full redraw a little later paints the frames they hold.
void GtkShellWindow::schedule_views_redraw() {
  // Both timers restart at each call. Popups that unmap at 0 and at 80 ms lead to redraws at about
  // 180 and 580 ms, not four of them.
  for (size_t i = 0; i < std::size(kRedrawDelaysMs); ++i) {
    if (redraw_timers_[i]) g_source_remove(redraw_timers_[i]);
    redraw_timers_[i] = g_timeout_add(
        kRedrawDelaysMs[i],
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShellWindow*>(data);
          // The callback receives just the window, so it finds its own slot by source id. The slot
          // is cleared because the source ends here, and removing an ended source later would be
          // an error.
          for (unsigned& timer : self->redraw_timers_)
            if (timer == static_cast<unsigned>(g_source_get_id(g_main_current_source()))) timer = 0;
          gtk_widget_queue_draw(self->overlay_);
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

// On the engine's default renderer, a view drawn in a pass that a frame of a view beneath it
// started paints its own frame short of its last rows (56 for the site under the stretched
// toolbar view), which stay blank until it next draws in full. So a view lying over the area
// a lower view invalidates is drawn again in full in the same pass.
void GtkShellWindow::on_view_realize(GtkWidget* widget, gpointer) {
  // The handler belongs to the GdkWindow and not to the widget. A widget realized anew gets a new
  // GdkWindow, so this has to run on each realize.
  gdk_window_set_invalidate_handler(gtk_widget_get_window(widget), on_view_invalidated);
}

// GDK passes no user data to this handler, so the way back goes from the GdkWindow to its widget,
// then to the view and its window.
void GtkShellWindow::on_view_invalidated(GdkWindow* window, cairo_region_t* region) {
  gpointer widget = nullptr;
  gdk_window_get_user_data(window, &widget);
  if (!WEBKIT_IS_WEB_VIEW(widget) || cairo_region_is_empty(region)) return;
  if (GtkShellWebView* view = GtkShellWebView::from(WEBKIT_WEB_VIEW(widget)))
    view->window().redraw_views_above(GTK_WIDGET(widget), region);
}

// Works with the bounding box of the region, so it may redraw a view that the exact region misses.
// Redraws queued here can come back through on_view_invalidated, but the walk goes upwards only
// and so ends at the topmost view.
void GtkShellWindow::redraw_views_above(GtkWidget* view, const cairo_region_t* region) {
  cairo_rectangle_int_t area;
  cairo_region_get_extents(region, &area);
  // Overlay children are listed bottom first.
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
  GList* at = g_list_find(children, view);
  // If the widget is not a child of the overlay, the list search gives null and nothing is
  // redrawn.
  for (GList* l = at ? at->next : nullptr; l; l = l->next) {
    auto* above = static_cast<GtkWidget*>(l->data);
    if (!WEBKIT_IS_WEB_VIEW(above) || !gtk_widget_is_drawable(above)) continue;
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(view, above, area.x, area.y, &x, &y)) continue;
    // The area in the upper view's own coordinates. A 200x40 area at the top of a view at 0,0
    // becomes y -30 for a view placed 30 pixels lower, and still touches its first 10 rows.
    GdkRectangle moved{x, y, area.width, area.height};
    GdkRectangle own{0, 0, gtk_widget_get_allocated_width(above),
                     gtk_widget_get_allocated_height(above)};
    if (gdk_rectangle_intersect(&moved, &own, nullptr)) gtk_widget_queue_draw(above);
  }
  g_list_free(children);
}

gboolean GtkShellWindow::on_popup_unmapped(GSignalInvocationHint*, guint, const GValue* params,
                                           gpointer data) {
  // The hook sees the unmap of every widget in the process, so it filters for popup windows, and
  // does nothing while this window is hidden. The widget that sent the signal is the first
  // parameter.
  auto* self = static_cast<GtkShellWindow*>(data);
  auto* widget = static_cast<GtkWidget*>(g_value_get_object(&params[0]));
  if (GTK_IS_WINDOW(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_POPUP &&
      gtk_widget_get_visible(self->window_.get()))
    self->schedule_views_redraw();
  return TRUE;  // stays connected
}

// The order set here also decides which views redraw_views_above counts as lying above another.
void GtkShellWindow::raise(GtkShellWebView& view) {
  // Overlay children are stacked in order: the last one lies on top.
  gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), view.widget(), -1);
}

// TRUE tells the overlay to use the rectangle; FALSE, for a child that is not a listed view,
// leaves it to the default placement.
gboolean GtkShellWindow::on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out,
                                           gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  for (const auto& v : self->webviews_) {
    if (v->widget() != child) continue;
    Rect b = v->bounds();
    // Edges are rounded rather than sizes, so that neighbouring views meet without a gap.
    int left = to_pixels(b.x), top = to_pixels(b.y);
    // For x 0.4 and width 100.4 the right edge 100.8 rounds to 101, which is where a neighbour
    // starting at 100.8 begins. Rounding the width would give 100 and leave a column open.
    int right = to_pixels(b.x + b.width), bottom = to_pixels(b.y + b.height);
    out->x = left;
    out->y = top;
    // At least one pixel, so a view with empty bounds still gets a valid allocation.
    out->width = std::max(1, right - left);
    out->height = std::max(1, bottom - top);
    return TRUE;
  }
  return FALSE;
}

// Measures the area of the views, without the menu bar, in GTK's logical pixels.
Size GtkShellWindow::inner_size() const {
  expect_main_thread(app_);
  if (allocated_)
    return {static_cast<double>(gtk_widget_get_allocated_width(overlay_)),
            static_cast<double>(gtk_widget_get_allocated_height(overlay_))};
  // Not laid out yet: the size the window will get.
  int w = 0, h = 0;
  gtk_window_get_size(gtk_window(), &w, &h);
  return {static_cast<double>(w), static_cast<double>(std::max(1, h - menubar_height_))};
}

double GtkShellWindow::scale_factor() const {
  expect_main_thread(app_);
  return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(window_.get())));
}

void GtkShellWindow::schedule_resized() {
  // One pending idle is enough for any number of allocations, since it reads the size when it
  // runs.
  if (resize_idle_) return;
  // After the allocation pass: a handler that moves views queues a new one.
  resize_idle_ = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShellWindow*>(data);
        // Cleared before the handler runs, so that a change made by the handler can schedule
        // another report.
        self->resize_idle_ = 0;
        Size size = self->inner_size();
        int scale = static_cast<int>(self->scale_factor());
        // A handler that moves views causes a new allocation of the same size. Without this
        // comparison that would call the handler again, and so on without end.
        if (size == self->reported_size_ && scale == self->reported_scale_) return G_SOURCE_REMOVE;
        self->reported_size_ = size;
        self->reported_scale_ = scale;
        if (self->resized_) self->resized_();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkShellWindow::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // From now on inner_size trusts the overlay's allocation and no longer works it out from the
  // window size.
  self->allocated_ = true;
  self->schedule_resized();
}

// A new scale can leave the logical size as it was, which is why the idle callback compares the
// scale as well.
void GtkShellWindow::on_notify_scale(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->schedule_resized();
}

// Holds a single handler: setting another replaces it, and an empty one turns the report off.
void GtkShellWindow::on_resized(std::function<void()> handler) {
  expect_main_thread(app_);
  resized_ = std::move(handler);
}

void GtkShellWindow::on_focus_changed(std::function<void(bool)> handler) {
  expect_main_thread(app_);
  focus_changed_ = std::move(handler);
}

void GtkShellWindow::on_fullscreen_changed(std::function<void(bool)> handler) {
  expect_main_thread(app_);
  fullscreen_changed_ = std::move(handler);
}

void GtkShellWindow::on_notify_active(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (self->focus_changed_) self->focus_changed_(gtk_window_is_active(self->gtk_window()));
}

// ---------------------------------------------------------------- appearance

void GtkShellWindow::set_background_color(Rgba color) {
  expect_main_thread(app_);
  background_ = color;
  gtk_widget_queue_draw(window_.get());
}

// The SOURCE operator replaces the pixels, alpha included, so a translucent colour reaches the
// window as it is and does not mix with what was there. Saving and restoring keeps the operator
// from affecting the children's drawing.
gboolean GtkShellWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const Rgba& c = self->background_;
  cairo_save(cr);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;  // the children draw on top
}

void GtkShellWindow::set_theme(Theme theme) {
  expect_main_thread(app_);
  // The settings object belongs to the screen, so this changes the theme for all of the
  // application's windows there.
  g_object_set(gtk_widget_get_settings(window_.get()), "gtk-application-prefer-dark-theme",
               theme == Theme::Dark ? TRUE : FALSE, nullptr);
}

void GtkShellWindow::set_menu_bar_visible(bool visible) {
  expect_main_thread(app_);
  // An application without a menu never gets an empty bar, whatever the caller asks.
  if (app_.menu().empty() || gtk_widget_get_visible(menubar_) == visible) return;
  gtk_widget_set_visible(menubar_, visible);
}

void GtkShellWindow::show() {
  expect_main_thread(app_);
  // Undoes the mark on_delete leaves, as a closed window is merely hidden and can be shown again.
  closed_ = false;
  gtk_window_present(gtk_window());
}

void GtkShellWindow::unminimize() {
  expect_main_thread(app_);
  gtk_window_deiconify(gtk_window());
}

void GtkShellWindow::set_focus() {
  expect_main_thread(app_);
  // A raise asked for by a second launch carries that launch's token, which presents the
  // window (X11 startup notification or Wayland activation); without one the window manager
  // may keep the window where it is.
  std::string token = app_.take_activation_token();
  if (!token.empty()) {
    gtk_window_set_startup_id(gtk_window(), token.c_str());
    gtk_window_present(gtk_window());
    return;
  }
  gtk_window_present_with_time(gtk_window(), GDK_CURRENT_TIME);
}

bool GtkShellWindow::is_focused() const {
  expect_main_thread(app_);
  return gtk_window_is_active(gtk_window());
}

// Hands the move to the window manager as a drag with button 1. It starts from the pointer's
// current place on the screen, since no GDK event is passed in; without a pointer nothing happens.
void GtkShellWindow::start_drag() {
  GdkWindow* gdk = gtk_widget_get_window(window_.get());
  GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(gtk_window(), 1, x, y, gtk_get_current_event_time());
}

// Only asks for the change; maximized_ follows in on_window_state once the new state is reported.
void GtkShellWindow::toggle_maximize() {
  if (maximized_)
    gtk_window_unmaximize(gtk_window());
  else
    gtk_window_maximize(gtk_window());
}

// ---------------------------------------------------------------- window state

void GtkShellWindow::note_geometry() {
  // The size and place to come back to are those of the normal (not maximized) window.
  if (!maximized_ && !fullscreen_) {
    // A 900x700 window that is then maximized to 1920x1080 is stored as 900x700 with the maximized
    // flag set, so it can return to its former size.
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(gtk_window(), &w, &h);
    gtk_window_get_position(gtk_window(), &x, &y);
    if (w > 0 && h > 0) {
      geometry_.width = w;
      geometry_.height = h;
      geometry_.x = x;
      geometry_.y = y;
    }
  }
  // The flags are recorded in any state, unlike the size and place.
  geometry_.maximized = maximized_;
  geometry_.decorated = gtk_window_get_decorated(gtk_window());
}

void GtkShellWindow::schedule_save() {
  if (save_timer_) g_source_remove(save_timer_);
  save_timer_ = g_timeout_add(
      kSaveDelayMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShellWindow*>(data);
        // Cleared first, so that save_state does not try to remove the source that is running it.
        self->save_timer_ = 0;
        self->save_state();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Called by the timer and directly on closing. A pending timer is dropped because this write
// covers it, and a window that was never realized has no real place to store.
void GtkShellWindow::save_state() {
  if (save_timer_) {
    g_source_remove(save_timer_);
    save_timer_ = 0;
  }
  if (!gtk_widget_get_realized(window_.get())) return;
  note_geometry();
  app_.store_window_geometry(options_.label, geometry_);
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->note_geometry();
  self->schedule_save();
  // FALSE lets GTK's own handling of the event go on, which its resizing relies on.
  return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // Both flags are updated before note_geometry, which would otherwise take a maximized or
  // fullscreen size for the normal one. The event also comes for other state changes, so the
  // handler is called just when fullscreen really differs.
  self->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  bool fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  bool changed = fullscreen != self->fullscreen_;
  self->fullscreen_ = fullscreen;
  if (changed && self->fullscreen_changed_) self->fullscreen_changed_(fullscreen);
  self->note_geometry();
  self->schedule_save();
  return FALSE;
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // Stored before hiding, while the window still has its place on the screen.
  self->save_state();
  // The window object stays: the application may still hold it. Hiding is closing here.
  gtk_widget_hide(self->window_.get());
  self->closed_ = true;
  self->app_.window_closed();
  // TRUE stops GTK's default handler, which would destroy the window.
  return TRUE;
}

// Fails if the stored states cannot be loaded. A window with no stored entry is no failure and
// keeps its configured size and place.
Result<void> GtkShellWindow::restore_state() {
  expect_main_thread(app_);
  auto states = app_.load_window_states();
  if (!states) return Err{states.error()};
  auto it = states->find(options_.label);
  if (it == states->end()) return {};
  const WindowGeometry& g = it->second;
  GtkWindow* win = gtk_window();
  gtk_window_set_decorated(win, g.decorated);
  gtk_window_resize(win, g.width, g.height);
  // Tests whether the coordinates are present, not their value, so a stored 0 counts as a place.
  if (g.x && g.y) {
    // A saved place wins over centring.
    gtk_window_set_position(win, GTK_WIN_POS_NONE);
    gtk_window_move(win, *g.x, *g.y);
  }
  // Comes after the resize and move, so that leaving the maximized state returns to the stored
  // size.
  if (g.maximized) gtk_window_maximize(win);
  // Needed when the window starts maximized: note_geometry then leaves size and place alone, and
  // these values are the ones stored again.
  geometry_ = g;
  return {};
}

}  // namespace qiv::shell::gtk
