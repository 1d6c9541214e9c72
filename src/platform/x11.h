#pragma once
// The X server's connection where the window runs on X11, for what Qt does not offer: waking a
// wait on the connection's descriptor, and the window manager's messages.

#include <xcb/xcb.h>

// The application's connection; nullptr on another platform (offscreen).
xcb_connection_t *XConnection();
// The atom of that name, interned on the server; XCB_ATOM_NONE when the server gives none.
xcb_atom_t XAtom(xcb_connection_t *connection, const char *name);
