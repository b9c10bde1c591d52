// The launcher's tray front: an icon in the desktop's system tray (the
// freedesktop XEmbed tray, which GTK 3 serves through GtkStatusIcon). A click
// opens the GUI, or a menu with one item per installation; a right click
// offers to quit. Each click looks at the port folder afresh.
#include "menuapp/menuapp_int.h"

#ifndef KRELS3_TRAY

TrayResult run_tray_front(const MenuOptions&) { return TRAY_NOT_BUILT; }

#else

// GtkStatusIcon is deprecated in GTK 3, but it is GTK's only client of the
// XEmbed system tray that desktops offer.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "foundation/platform.h"
#include "menuapp/menuapp.h"

namespace {

constexpr int ICON_SIZE = 64;
constexpr char QUIT_TEXT[] = "Quit Backup Client";
constexpr char TOOLTIP_TEXT[] = "Backup Client";

struct TrayState {
    std::string portFolder;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;  // the menu shown last; the next one replaces it
    bool announced = false;
};

// The "brand" image: a vault's dial, white on a disc of the brand colour,
// drawn here so that the program needs no image file.
GdkPixbuf* brandImage() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ICON_SIZE, ICON_SIZE);
    cairo_t* cr = cairo_create(surface);
    double half = ICON_SIZE / 2.0;
    cairo_set_source_rgb(cr, ((MENU_ICON_RGB >> 16) & 0xff) / 255.0, ((MENU_ICON_RGB >> 8) & 0xff) / 255.0,
                         (MENU_ICON_RGB & 0xff) / 255.0);
    cairo_arc(cr, half, half, half - 1, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, ICON_SIZE * 0.1);
    cairo_arc(cr, half, half, half * 0.55, 0, 2 * G_PI);
    cairo_stroke(cr);
    cairo_arc(cr, half, half, half * 0.15, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    GdkPixbuf* image = gdk_pixbuf_get_from_surface(surface, 0, 0, ICON_SIZE, ICON_SIZE);
    cairo_surface_destroy(surface);
    return image;
}

// A desktop offers a tray when a window owns the tray selection of its screen.
bool desktopHasTray(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

void showMenu(TrayState* tray, GtkWidget* menu) {
    if (tray->menu) gtk_widget_destroy(tray->menu);
    tray->menu = menu;
    gtk_widget_show_all(menu);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

void showGUI(GtkMenuItem*, gpointer name) {
    // The menu is gone once an item is chosen; the state outlives it.
    TrayState* tray = static_cast<TrayState*>(g_object_get_data(G_OBJECT(name), "tray"));
    openGUI(tray->portFolder, static_cast<const char*>(g_object_get_data(G_OBJECT(name), "name")));
}

void quitApp(GtkMenuItem*, gpointer) { gtk_main_quit(); }

GtkWidget* installationsMenu(TrayState* tray, const MenuListing& listing) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuInstallation& one : listing.installations) {
        std::string title = "Open " + one.name;
        GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
        g_object_set_data(G_OBJECT(item), "tray", tray);
        g_object_set_data_full(G_OBJECT(item), "name", g_strdup(one.name.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(showGUI), item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return menu;
}

// A left click: no installation opens the default address, one opens its
// GUI, several offer a menu.
void handleStatusItemClick(GtkStatusIcon*, gpointer data) {
    TrayState* tray = static_cast<TrayState*>(data);
    MenuListing listing = menu_list_installations(tray->portFolder);
    if (!listing.error.empty())
        menu_open_default(listing.error);
    else if (listing.installations.empty())
        menu_open_default("No installation in " + tray->portFolder);
    else if (listing.installations.size() == 1)
        openGUI(tray->portFolder, listing.installations[0].name);
    else
        showMenu(tray, installationsMenu(tray, listing));
}

void showQuitMenu(GtkStatusIcon*, guint, guint, gpointer data) {
    TrayState* tray = static_cast<TrayState*>(data);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label(QUIT_TEXT);
    g_signal_connect(item, "activate", G_CALLBACK(quitApp), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    showMenu(tray, menu);
}

// Says once on standard output that the icon is in the tray.
void announceEmbedding(GObject*, GParamSpec*, gpointer data) {
    TrayState* tray = static_cast<TrayState*>(data);
    if (tray->announced || !gtk_status_icon_is_embedded(tray->icon)) return;
    tray->announced = true;
    printf("%s\n", MENU_TRAY_SHOWN_TEXT);
    fflush(stdout);
}

void configureStatusItem(TrayState* tray) {
    GdkPixbuf* image = brandImage();
    tray->icon = gtk_status_icon_new_from_pixbuf(image);
    g_object_unref(image);
    gtk_status_icon_set_title(tray->icon, TOOLTIP_TEXT);
    gtk_status_icon_set_tooltip_text(tray->icon, TOOLTIP_TEXT);
    g_signal_connect(tray->icon, "activate", G_CALLBACK(handleStatusItemClick), tray);
    g_signal_connect(tray->icon, "popup-menu", G_CALLBACK(showQuitMenu), tray);
    g_signal_connect(tray->icon, "notify::embedded", G_CALLBACK(announceEmbedding), tray);
    gtk_status_icon_set_visible(tray->icon, TRUE);
}

}  // namespace

TrayResult run_tray_front(const MenuOptions& options) {
    // The tray is an X11 protocol; under Wayland GTK goes through XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return TRAY_NO_DISPLAY;
    GdkDisplay* display = gdk_display_get_default();
    if (!desktopHasTray(display)) {
        if (options.front == MENU_FRONT_AUTO) {
            gdk_display_close(display);
            return TRAY_NO_TRAY;
        }
        printf("%s\n", MENU_TRAY_WAITING_TEXT);
        fflush(stdout);
    }
    TrayState tray;
    tray.portFolder = options.portFolder;
    configureStatusItem(&tray);
    announceEmbedding(nullptr, nullptr, &tray);
    gtk_main();
    if (tray.menu) gtk_widget_destroy(tray.menu);
    g_object_unref(tray.icon);
    return TRAY_QUIT;
}

#endif
