// qzcomm: a command-line host of LibQZComm. It uses nothing but the public
// header and the three exported functions, as any host would.
#include <qzcomm.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"

namespace {

using qzcli::Command;

// One row per command: main looks names up here and PrintMainHelp lists the rows in this order, so
// a command left out can neither be run nor found in the help.
const Command* const kCommands[] = {
    &qzcli::kDemoCommand,    &qzcli::kServeCommand,   &qzcli::kConnectCommand,
    &qzcli::kShmSendCommand, &qzcli::kShmRecvCommand, &qzcli::kBenchCommand,
};

// Options every command takes, after its own.
const qzcli::OptionSpec kCommonOptions[] = {
    {"quiet", nullptr, "no messages on stderr but errors"},
    {"verbose", nullptr, "also the library's own lines ([client] ..., [server] ...)"},
};

// Joins a command's own options and the common ones into one list. Both main's parsing and
// PrintCommandHelp take it from here, so what is accepted and what is documented stay the same.
// The command's own list must end with a null name, or the first loop runs past it.
std::vector<qzcli::OptionSpec> OptionsOf(const Command& c) {
  std::vector<qzcli::OptionSpec> all;
  for (const qzcli::OptionSpec* o = c.options; o->name != nullptr; ++o) all.push_back(*o);
  for (const qzcli::OptionSpec& o : kCommonOptions) all.push_back(o);
  // The joined list needs its own end mark, since neither inner list's mark is copied and the list
  // is passed on as a bare pointer without a count.
  all.push_back({nullptr, nullptr, nullptr});
  return all;
}

// The bare word "help" is left to main's check of the first argument: main tries this function on
// later arguments too, and in "shm-send help" the word is a ring name.
bool IsHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

void PrintMainHelp() {
  std::printf("usage: qzcomm COMMAND [options] [arguments]\n"
              "       qzcomm COMMAND --help\n"
              "       qzcomm --version\n\n"
              "A command-line host of the LibQZComm transport library: TCP client and\n"
              "server, and a one-way ring of blocks in shared memory.\n\n"
              "commands:\n");
  for (const Command* c : kCommands) std::printf("  %-10s %s\n", c->name, c->summary);
  std::printf("\nExit status: 0 done, 1 failed (reason on stderr), 2 bad arguments,\n"
              "130 interrupted before the work was done.\n"
              "Data commands keep standard output for data alone: the tool's messages go to\n"
              "standard error (--quiet: errors only); the library's own diagnostic lines\n"
              "are shown there only with --verbose. Progress lines of long copies appear\n"
              "on standard error when it is a terminal.\n");
}

void PrintCommandHelp(const Command& c) {
  std::printf("usage: qzcomm %s\n\n%s\n", c.synopsis, c.details);
  bool any = false;
  const std::vector<qzcli::OptionSpec> options = OptionsOf(c);
  for (const qzcli::OptionSpec* o = options.data(); o->name != nullptr; ++o) {
    if (!any) std::printf("\noptions:\n");
    any = true;
    // An option with a value shows both, as "--timeout SECONDS"; a null valueName marks a plain
    // switch.
    std::string left = std::string("--") + o->name;
    if (o->valueName != nullptr) left += std::string(" ") + o->valueName;
    std::printf("  %-20s %s\n", left.c_str(), o->help);
  }
  // Printed by hand because main answers --help before parsing, so no option table holds it.
  std::printf("  %-20s %s\n", "--help", "show this help and exit");
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "qzcomm: missing command (usage: qzcomm COMMAND [options]; "
                         "qzcomm --help lists the commands)\n");
    return qzcli::kExitUsage;
  }
  const char* name = argv[1];
  if (IsHelp(name) || std::strcmp(name, "help") == 0) {
    PrintMainHelp();
    return qzcli::kExitOk;
  }
  if (std::strcmp(name, "--version") == 0) {
    std::printf("qzcomm %s\n", QZCOMM_VERSION);
    return qzcli::kExitOk;
  }
  const Command* cmd = nullptr;
  for (const Command* c : kCommands)
    if (std::strcmp(c->name, name) == 0) cmd = c;
  if (cmd == nullptr) {
    std::fprintf(stderr,
                 "qzcomm: unknown command '%s' (usage: qzcomm COMMAND [options]; "
                 "qzcomm --help lists the commands)\n",
                 name);
    return qzcli::kExitUsage;
  }
  // --help anywhere wins over every other argument, valid or not.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (IsHelp(argv[i])) {
      PrintCommandHelp(*cmd);
      return qzcli::kExitOk;
    }
  }
  qzcli::Args args;
  std::string error;
  const std::vector<qzcli::OptionSpec> options = OptionsOf(*cmd);
  if (!args.Parse(argc - 2, argv + 2, options.data(), &error))
    return qzcli::UsageError(*cmd, error);
  if (args.Has("quiet") && args.Has("verbose"))
    return qzcli::UsageError(*cmd, "--quiet and --verbose exclude each other");
  qzcli::SetVerbosity(args.Has("quiet")     ? qzcli::Verbosity::Quiet
                      : args.Has("verbose") ? qzcli::Verbosity::Verbose
                                            : qzcli::Verbosity::Normal);
  const int positional = static_cast<int>(args.Positional().size());
  if (positional < cmd->minPositional) return qzcli::UsageError(*cmd, "missing arguments");
  if (positional > cmd->maxPositional)
    return qzcli::UsageError(
        *cmd, "unexpected argument '" +
                  args.Positional()[static_cast<std::size_t>(cmd->maxPositional)] + "'");
  qzcli::InstallStopHandler();
  const int status = cmd->run(args);
  if (status == qzcli::kExitOutputClosed) qzcli::ExitAsClosedPipe();
  return status;
}
