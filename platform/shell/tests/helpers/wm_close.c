/* Sends a window the close request a window manager sends: WM_PROTOCOLS / WM_DELETE_WINDOW.
 * Usage: zolv-test-wm-close <window id> */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/Xlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: zolv-test-wm-close <window id>\n", stderr);
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fputs("cannot open display\n", stderr);
    return 1;
  }
  /* Base 0 accepts decimal as well as hexadecimal with a 0x prefix. */
  const Window w = (Window)strtoul(argv[1], NULL, 0);
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  e.xclient.data.l[1] = CurrentTime;
  /* With an empty event mask the server delivers the event to the client that created the window. */
  XSendEvent(d, w, False, NoEventMask, &e);
  /* Waits for the server to process the send, so an error such as a bad window id arrives before
     the exit status is decided. */
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
