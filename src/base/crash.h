// Crash reports for broken invariants, the installation of the report handlers, and
// the engine's threads. A crash on the main thread ends the process with status 101;
// on any other thread it ends only that thread.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <thread>

#include "base/report.h"

// Installs the error-report and crash handlers; fails when they are already installed.
Status install_error_reporting();

[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// Starts a detached-or-joinable thread whose crash ends only itself. An empty name
// leaves the thread unnamed. A thread that cannot be started is a crash. The thread
// has the stop signals blocked: it takes them only through sigwait.
std::thread spawn_thread(std::string name, std::function<void()> body,
                         std::source_location location = std::source_location::current());

bool on_main_thread();
