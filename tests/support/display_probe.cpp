// Connects to the X display named by DISPLAY with the cookie of XAUTHORITY:
// exits 0 when the server lets it in, 1 when it cannot connect or is refused.
#include <X11/Xlib.h>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    XCloseDisplay(display);
    return 0;
}
