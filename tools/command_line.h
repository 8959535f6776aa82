// What the operators' commands share on their command line: the first word names the command,
// "--help" or "-h" prints the usage, and a failure is one line on standard error and an exit
// status (2 for wrong usage, 1 for a failure).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

// "<program>: <text>" on standard error, then the exit.
[[noreturn]] inline void FailCommand(const char* program, int status, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program, text.c_str());
  std::exit(status);
}

// The command word of argv[1], one of commands; prints usage and exits 0 for --help or -h, and
// exits 2 with the usage for a missing or unknown command.
inline std::string CommandWord(int argc, char** argv, const char* program, const char* usage,
                               std::initializer_list<const char*> commands) {
  if (argc < 2) FailCommand(program, 2, std::string("no command given\n") + usage);
  std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(usage, stdout);
    std::exit(0);
  }
  for (const char* c : commands) {
    if (command == c) return command;
  }
  FailCommand(program, 2, "unknown command " + command + "\n" + usage);
}
