// The engine's main logic: handlers, command line, logging, watchdogs, one mode.
#pragma once

#include "report.h"

Status cli_main(int argc, char** argv);
