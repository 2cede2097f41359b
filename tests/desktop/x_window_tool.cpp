// What the desktop smoke test does to windows from outside the program, as a window
// manager or another client would:
//   x_window_tool destroy WINDOW   destroys the window (XDestroyWindow from another client)
//   x_window_tool close WINDOW     asks it to close (WM_DELETE_WINDOW, as a window manager does)
//   x_window_tool compositor       exits 0 when a compositing manager owns _NET_WM_CM_S<screen>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

namespace {

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                        nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

int usage() {
    std::fprintf(stderr, "usage: x_window_tool destroy|close WINDOW | compositor\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 1;
    }
    if (command == "compositor") {
        const xcb_atom_t selection = intern(c, "_NET_WM_CM_S" + std::to_string(screen_number));
        auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        const bool owned = reply && reply->owner != XCB_NONE;
        std::free(reply);
        xcb_disconnect(c);
        return owned ? 0 : 1;
    }
    if (argc != 3) return usage();
    const auto window = static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0));
    if (command == "destroy") {
        if (auto* error = xcb_request_check(c, xcb_destroy_window_checked(c, window))) {
            std::fprintf(stderr, "cannot destroy window %s (X error %d)\n", argv[2], error->error_code);
            std::free(error);
            xcb_disconnect(c);
            return 1;
        }
    } else if (command == "close") {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window;
        ev.type = intern(c, "WM_PROTOCOLS");
        ev.data.data32[0] = intern(c, "WM_DELETE_WINDOW");
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    } else {
        return usage();
    }
    // A round trip, so the request has reached the server before the tool ends.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return 0;
}
