#pragma once

// What serve_net_windows.cpp makes beside the platform interface, for its
// tests.

#include "serve_net.hpp"

#include <winsock2.h>

// Runs between the listener's listen and the writer's connect: a test's
// hook, to connect a stranger first.
using loopback_hook = void (*)(sockaddr_in const& listening, void* context);

// A connected pair of loopback TCP sockets, neither end inherited, the
// reader connected to the writer and to nothing else: any other
// connection to the listener's port (a local process that raced for it)
// is closed, and the next one taken. False when the pair cannot be had.
// Needs Winsock started.
bool loopback_pair(net_socket& reader, net_socket& writer, loopback_hook between = nullptr,
                   void* context = nullptr) noexcept;
