/*
 * Shows one tray item in whichever host the desktop has: a StatusNotifierItem on the session bus
 * for a watcher, or a GtkStatusIcon in an XEmbed tray. build_tray_icon() checks the image, then
 * start() looks for a watcher and exports the item or shows the icon; a name watch follows
 * watchers that come and go. Clicks and menu choices from both hosts meet in icon_event() and
 * menu_event(), which call the handlers in the TrayIconSpec. The callbacks hold the StatusItem as
 * a raw pointer, so its address must not change.
 */
#include "shell/status_item.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "glib_owner.h"

namespace brennic_app {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Key under which a menu entry of either kind carries its id, so menu_event() can serve both.
constexpr const char* kIdKey = "brennic-menu-id";
// How long after start a panel may take to bring up its tray or watcher before the item
// reports that nothing shows it: at login the panel often comes after the session's programs.
constexpr guint kHostGraceMs = 30'000;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// The returned interface belongs to the parsed node, which is why the node is never released. The
// XML is a constant, so a parse failure is a programming error and stops the process.
GDBusInterfaceInfo* item_interface() {
  // Parsed once and kept for the life of the process.
  static GDBusNodeInfo* node = [] {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    g_assert(info != nullptr);
    return info;
  }();
  return g_dbus_node_info_lookup_interface(node, kItemInterface);
}

// SNI pixmaps are ARGB32 in network byte order, one per size.
GVariant* pixmap_variant(const RgbaImage& image) {
  // Moves alpha from the end of each pixel to the front: the bytes 10 20 30 ff (R G B A) become ff
  // 10 20 30. The loop takes whole pixels only; build_tray_icon() has already ruled out a partial
  // one.
  std::vector<std::uint8_t> argb(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", image.width, image.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// GDK numbers the buttons 1 left, 2 middle, 3 right; others, such as side buttons, give nothing
// and the handlers below ignore them.
std::optional<TrayIconEvent::Button> button_of(guint number) {
  switch (number) {
    case 1:
      return TrayIconEvent::Button::left;
    case 2:
      return TrayIconEvent::Button::middle;
    case 3:
      return TrayIconEvent::Button::right;
    default:
      return std::nullopt;
  }
}

// Whether an XEmbed tray manager owns the screen's tray selection now: where none does, a
// GtkStatusIcon waits unseen until one appears. Other displays than X11 have no such tray.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // The tray manager of screen 0 owns the selection _NET_SYSTEM_TRAY_S0, that of screen 1
  // _NET_SYSTEM_TRAY_S1.
  const std::string selection =
      fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), gdk_x11_get_xatom_by_name_for_display(
                                                               display, selection.c_str())) != None;
}

// The status-bar item. It lives until the process ends (see `the_item`).
class StatusItem {
 public:
  // The process id keeps the bus name apart from other programs' items: process 4242 asks for
  // org.kde.StatusNotifierItem-4242-1.
  explicit StatusItem(TrayIconSpec spec)
      : spec_(std::move(spec)),
        bus_name_(fmt::format("org.kde.StatusNotifierItem-{}-1", getpid())) {}
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Runs only for an item whose start() failed, since build_tray_icon() keeps a started one for
  // good. A zero id or a false flag marks a step that was not completed and is skipped.
  ~StatusItem() {
    if (host_timeout_id_ != 0) g_source_remove(host_timeout_id_);
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    if (owns_name_) {
      g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    if (popup_ != nullptr) gtk_widget_destroy(popup_.get());
  }

  // Fails only when a watcher is there and the export does not succeed. Without a watcher, or
  // without a bus, the GtkStatusIcon is made, and the grace timer starts if no XEmbed tray can
  // take it either. A watcher that comes later is handled by on_watcher_appeared().
  std::expected<void, std::string> start() {
    GError* raw = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus_) {
      // Without a session bus only the XEmbed tray is left.
      show_fallback();
      if (!xembed_tray_present()) await_host();
      return {};
    }
    // Asked directly, because the watch set up below reports only through the main loop, too late
    // to choose a host here.
    const bool watcher = watcher_present();
    if (watcher) {
      if (auto exported = export_on_bus(); !exported) return exported;
    }
    // Also reports the watcher present at start; registering happens there.
    watch_id_ =
        g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, this, nullptr);
    if (!watcher) {
      show_fallback();
      if (!xembed_tray_present()) await_host();
    }
    return {};
  }

 private:
  // Blocks until the bus answers. A failed call reads as no watcher, which leads to the tray icon.
  bool watcher_present() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    g_variant_unref(reply);
    return has_owner != FALSE;
  }

  // The item object, its bus name and the menu; done once, on the first watcher seen.
  std::expected<void, std::string> export_on_bus() {
    // A watcher that restarts finds the item still exported and only has to be told about it
    // again. `exported_` is set at the very end, so after a failed attempt the next watcher
    // triggers a fresh one.
    if (exported_) return {};
    if (!pixmap_) pixmap_.reset(g_variant_ref_sink(pixmap_variant(spec_.image)));

    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    GError* raw = nullptr;
    // The object goes up before the name is requested, so whoever sees the name can already read
    // the properties.
    object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, item_interface(), &vtable,
                                                   this, nullptr, &raw);
    ErrorPtr error(raw);
    if (object_id_ == 0) {
      return std::unexpected(
          fmt::format("Statusleiste: {} nicht exportiert: {}", kItemPath, error->message));
    }

    // DO_NOT_QUEUE makes the bus refuse at once if another connection holds the name, instead of
    // putting us in line for it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    error.reset(raw);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    if (result != 1 && result != 4) {  // primary owner, or already the owner
      // Undone so that a later attempt can register the same path again; the zero tells the
      // destructor that nothing is left to unregister.
      g_dbus_connection_unregister_object(bus_.get(), object_id_);
      object_id_ = 0;
      return std::unexpected(fmt::format("Statusleiste: Busname {} nicht erhalten{}{}", bus_name_,
                                         error ? ": " : "", error ? error->message : ""));
    }
    owns_name_ = true;

    // The host draws the menu itself from what this server publishes. Each entry carries its own
    // copy of the id, freed with the entry. The root keeps the entries and the server keeps the
    // root, so the local references are dropped.
    menu_server_.reset(dbusmenu_server_new(kMenuPath));
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const MenuItemSpec& entry : spec_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(on_dbusmenu_activated), this);
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu_server_.get(), root);
    g_object_unref(root);
    exported_ = true;
    return {};
  }

  // Sent on each appearance of a watcher, as a new one knows no items. A blocking call would hold
  // up the main loop that has to answer the watcher's property reads.
  void register_with_watcher() {
    // Asynchronous: the watcher reads our properties before it answers.
    g_dbus_connection_call(
        bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          // A watcher that refuses the item simply does not show it; nothing else depends on it.
          ErrorPtr error(raw);
          if (reply != nullptr) g_variant_unref(reply);
        },
        nullptr);
  }

  // Called for a watcher present at start and for each later one. The tray icon is hidden last,
  // after the export has succeeded, so that a failed export does not take away the one icon the
  // user has.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*,
                                  gpointer user_data) {
    auto* self = static_cast<StatusItem*>(user_data);
    self->host_seen_ = true;
    // Where the item cannot be exported, the tray icon stays as it is.
    if (auto exported = self->export_on_bus(); !exported) return;
    self->register_with_watcher();
    if (self->status_icon_) gtk_status_icon_set_visible(self->status_icon_.get(), FALSE);
  }

  // Also called once after start when there is no watcher; the icon is visible already then and
  // nothing changes. The export stays on the bus for the next watcher.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer user_data) {
    auto* self = static_cast<StatusItem*>(user_data);
    if (self->status_icon_) gtk_status_icon_set_visible(self->status_icon_.get(), TRUE);
  }

  // Translates the host's calls into the events the GtkStatusIcon gives, so the handler need not
  // know which host is in use. The coordinates are dropped and Scroll is answered without an
  // event. The button states are chosen here, as the bus carries none.
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer user_data) {
    auto* self = static_cast<StatusItem*>(user_data);
    const std::string_view name = method;
    // Answered first: a handler may end the event loop.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    using E = TrayIconEvent;
    if (name == "Activate") {
      self->icon_event({E::Kind::click, E::Button::left, E::ButtonState::released});
    } else if (name == "SecondaryActivate") {
      self->icon_event({E::Kind::click, E::Button::middle, E::ButtonState::released});
    } else if (name == "ContextMenu") {
      // The host shows the menu from /MenuBar itself.
      self->icon_event({E::Kind::click, E::Button::right, E::ButtonState::pressed});
    }
  }

  // GDBus takes over the returned reference: fresh variants are floating, and the shared pixmap
  // gets an extra reference so the item keeps its own. The icon travels as pixels, hence the empty
  // icon names.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer user_data) {
    auto* self = static_cast<StatusItem*>(user_data);
    const std::string_view name = property;
    const TrayIconSpec& spec = self->spec_;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(spec.id.c_str());
    if (name == "Title") return g_variant_new_string(spec.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return g_variant_ref(self->pixmap_.get());
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), spec.tooltip.c_str(), "");
    }
    // Asks the host to open the menu on a left click, matching what on_button_press() does for the
    // tray icon.
    if (name == "ItemIsMenu") return g_variant_new_boolean(spec.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                property);
    return nullptr;
  }

  static void on_dbusmenu_activated(DbusmenuMenuitem* item, guint, gpointer user_data) {
    static_cast<StatusItem*>(user_data)->menu_event(G_OBJECT(item));
  }

  // ---- GtkStatusIcon in an XEmbed tray, for desktops without a watcher --------------------

  void show_fallback() {
    if (status_icon_) {
      gtk_status_icon_set_visible(status_icon_.get(), TRUE);
      return;
    }
    const RgbaImage& image = spec_.image;
    // g_bytes_new() copies the pixels, and the pixbuf holds its own reference to the copy. Unlike
    // the bus, GdkPixbuf takes RGBA as it is, with rows packed at width * 4: 22 pixels make 88
    // bytes.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
    g_bytes_unref(bytes);
    status_icon_.reset(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
    GtkStatusIcon* icon = status_icon_.get();
    gtk_status_icon_set_name(icon, spec_.id.c_str());
    gtk_status_icon_set_title(icon, spec_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon, spec_.tooltip.c_str());
    g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), this);
    g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded_changed), this);

    GtkWidget* menu = gtk_menu_new();
    // A new menu is floating, so it is sunk here to make popup_ its owner; the entries are taken
    // over by the menu when appended.
    popup_.reset(GTK_WIDGET(g_object_ref_sink(menu)));
    for (const MenuItemSpec& entry : spec_.menu) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_gtk_item_activated), this);
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_status_icon_set_visible(icon, TRUE);
  }

  void popup_menu(const GdkEvent* trigger) {
    gtk_menu_popup_at_pointer(GTK_MENU(popup_.get()), trigger);
  }

  // Reports the press, then decides about the menu. Where no menu opens, a double click reaches
  // the handler as pressed, released, pressed, double_click, released, because GDK sends the
  // second press first. TRUE stops the signal, so GTK adds no activation of its own.
  static gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer user_data) {
    auto* self = static_cast<StatusItem*>(user_data);
    const auto button = button_of(event->button);
    if (!button) return FALSE;
    using E = TrayIconEvent;
    if (event->type == GDK_BUTTON_PRESS) {
      self->icon_event({E::Kind::click, *button, E::ButtonState::pressed});
    } else if (event->type == GDK_2BUTTON_PRESS) {
      self->icon_event({E::Kind::double_click, *button, E::ButtonState::pressed});
    }
    // X11 has no context-menu modifier of its own, so Control+left is ours to handle.
    if (event->type == GDK_BUTTON_PRESS && event->button == 1 &&
        (self->spec_.menu_on_left_click || (event->state & GDK_CONTROL_MASK) != 0)) {
      self->popup_menu(reinterpret_cast<GdkEvent*>(event));
      return TRUE;
    }
    return FALSE;  // a right press goes on to "popup-menu"
  }

  static gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer user_data) {
    auto* self = static_cast<StatusItem*>(user_data);
    const auto button = button_of(event->button);
    // The release of a click that opened the menu goes to the menu's grab, not here.
    if (!button) return FALSE;
    self->icon_event({TrayIconEvent::Kind::click, *button, TrayIconEvent::ButtonState::released});
    return FALSE;
  }

  // A tray that took the icon counts as a host even when it has gone again since.
  static void on_embedded_changed(GtkStatusIcon* icon, GParamSpec*, gpointer user_data) {
    if (gtk_status_icon_is_embedded(icon)) static_cast<StatusItem*>(user_data)->host_seen_ = true;
  }

  // Reached, among others, by a right press that on_button_press() let through. The signal passes
  // a button number and a time but no event.
  static void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer user_data) {
    static_cast<StatusItem*>(user_data)->popup_menu(nullptr);  // the current event
  }

  static void on_gtk_item_activated(GtkMenuItem* item, gpointer user_data) {
    static_cast<StatusItem*>(user_data)->menu_event(G_OBJECT(item));
  }

  // ---- both kinds ----------------------------------------------------------------------

  // Neither host is there at start: one that shows up within the grace time is enough, and
  // only without one is the missing host reported, once.
  void await_host() { host_timeout_id_ = g_timeout_add(kHostGraceMs, on_host_deadline, this); }

  // The flag knows only hosts whose callback has already run. Asking the bus and the tray
  // selection again also finds one that has come while its callback is still waiting. One hit of
  // the three is enough to stay silent.
  static gboolean on_host_deadline(gpointer user_data) {
    auto* self = static_cast<StatusItem*>(user_data);
    // GLib drops the source after this return, so the id is cleared and the destructor does not
    // remove it a second time.
    self->host_timeout_id_ = 0;
    // A host seen since start, or one there now that has not yet taken the item.
    const bool watcher = self->bus_ && self->watcher_present();
    if (!self->host_seen_ && !watcher && !xembed_tray_present()) self->no_host();
    return G_SOURCE_REMOVE;
  }

  // The handlers in the spec are optional; calling an empty std::function would throw, hence the
  // check here and in the two methods below.
  void no_host() {
    if (spec_.on_no_host) spec_.on_no_host();
  }

  void icon_event(const TrayIconEvent& event) {
    if (spec_.on_icon_event) spec_.on_icon_event(event);
  }

  // The id string belongs to the menu entry, whose data was set when the menu was built. An entry
  // without an id is ignored.
  void menu_event(GObject* item) {
    const auto* id = static_cast<const char*>(g_object_get_data(item, kIdKey));
    if (id != nullptr && spec_.on_menu_event) spec_.on_menu_event(id);
  }

  TrayIconSpec spec_;
  std::string bus_name_;
  GObjectPtr<GDBusConnection> bus_;
  guint watch_id_ = 0;
  guint host_timeout_id_ = 0;
  bool host_seen_ = false;  // a watcher appeared or a tray embedded the icon, since start
  guint object_id_ = 0;
  bool owns_name_ = false;
  bool exported_ = false;
  VariantPtr pixmap_;
  GObjectPtr<DbusmenuServer> menu_server_;
  GObjectPtr<GtkStatusIcon> status_icon_;
  GObjectPtr<GtkWidget> popup_;
};

// Never destroyed: the item stays until the process ends, and tearing down D-Bus objects
// during exit would race the bus's worker thread.
std::unique_ptr<StatusItem>& the_item() {
  static auto* owner = new std::unique_ptr<StatusItem>();
  return *owner;
}

}  // namespace

// Checks the image before anything touches the bus: 22x22 must bring exactly 22 * 22 * 4 = 1936
// bytes, which the pixel loop and the pixbuf rely on. A refusal stores no item, so a caller may
// try again.
std::expected<void, std::string> build_tray_icon(TrayIconSpec spec) {
  const RgbaImage& image = spec.image;
  // The cast widens before the multiplication, so the product is not computed in int; zero and
  // negative sizes have been refused by then.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(fmt::format("Statusleiste: Bild {}x{} mit {} Bytes ist unbrauchbar",
                                       image.width, image.height, image.rgba.size()));
  }
  // The item's object paths exist once on the session connection.
  if (the_item()) return std::unexpected("Statusleiste: das Symbol gibt es schon");
  auto item = std::make_unique<StatusItem>(std::move(spec));
  if (auto started = item->start(); !started) return started;
  // Stored only after start() has succeeded; a failed item is destroyed on return. Moving the
  // unique_ptr leaves the StatusItem where it is, so the pointers given to the callbacks stay
  // good.
  the_item() = std::move(item);
  return {};
}

}  // namespace brennic_app
